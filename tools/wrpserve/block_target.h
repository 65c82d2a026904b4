// Target 0 of the simulated PC as a block device: boots the machine, loads the driver, brings
// the unit up the way a class driver does (INQUIRY, TEST UNIT READY until ready, READ
// CAPACITY), then reads and writes whole blocks with READ(10) / WRITE(10) through the
// port-driver model, one request at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serve_protocol.h"
#include "sim/devices/block_image.h"
#include "sim/machine/machine.h"

namespace wrpserve {

struct TargetInfo {
  std::uint64_t blocks = 0;
  std::uint32_t block_length = 0;
  std::uint32_t max_transfer = 0;
  std::uint8_t device_type = 0;
  bool removable = false;
  bool writable = false;
  std::string vendor, product, revision;  // as INQUIRY gave them, 8, 16 and 4 characters
};

// How one request ended.
struct Result {
  Outcome outcome = Outcome::Ok;
  std::uint8_t srb_status = 0;
  std::uint8_t scsi_status = 0;
  std::vector<std::uint8_t> sense;
  std::string text;  // what went wrong, for the log
  std::uint64_t virtual_ns = 0, real_ns = 0;
};

class BlockTarget {
 public:
  // mode: the transfer mode to use after discovery (0 PIO16, 1 PIO32, 2 MMIO), or the one
  // discovery chose. request_bytes caps each request below the driver's own maximum.
  // adapter: the one served, on a machine with several cards.
  BlockTarget(std::unique_ptr<sim::Machine> machine, std::optional<std::uint32_t> mode, std::uint32_t request_bytes,
              std::size_t adapter = 0);
  ~BlockTarget();
  BlockTarget(const BlockTarget&) = delete;
  BlockTarget& operator=(const BlockTarget&) = delete;

  // Discovery and bring-up; a failure says why in text, with outcome Broken.
  Result boot();
  const TargetInfo& info() const { return info_; }
  // What boot() chose that the log should say: a transfer mode asked for that was changed or not
  // taken (MMIO where discovery mapped no window, or on a card without one).
  const std::vector<std::string>& notes() const { return notes_; }

  // count blocks at block into / from data (count x block length bytes), in requests of at most
  // info().max_transfer bytes; the first that fails ends the range. The range must have been
  // checked against info(). A failed read may have put some blocks into data. A read tells
  // `piece` of each request's data as it ends, in order; a piece that cannot be passed on
  // (false) ends the range too, with `passed` false.
  using Piece = std::function<bool(const std::uint8_t* data, std::size_t length)>;
  Result read(std::uint32_t block, std::uint32_t count, std::uint8_t* data, const Piece& piece = {},
              bool* passed = nullptr);
  Result write(std::uint32_t block, std::uint32_t count, const std::uint8_t* data);
  Result flush();

  // A request that never came back leaves the machine holding it: nothing more can be sent.
  bool broken() const { return !stuck_.empty(); }

 private:
  Result transfers(std::uint8_t opcode, std::uint32_t block, std::uint32_t count, sim::DataDirection direction,
                   std::uint8_t* data, const Piece& piece = {}, bool* passed = nullptr);
  Result transfer(std::uint8_t opcode, std::uint32_t block, std::uint32_t count, sim::DataDirection direction,
                  std::uint8_t* data);
  Result send(const std::vector<std::uint8_t>& cdb, sim::DataDirection direction, std::uint32_t length,
              std::uint8_t* data, const char* what);
  std::vector<std::uint8_t> request_sense();
  sim::BlockImage* disk_image();  // null: the device is not a disk, or has no medium
  Result bring_up();

  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::Machine::Guard> guard_;
  std::optional<std::uint32_t> mode_;
  std::uint32_t request_bytes_;
  std::size_t adapter_;
  TargetInfo info_;
  bool packet_device_ = false;
  bool write_protected_ = false;  // TEST UNIT READY said so
  std::vector<std::uint8_t> boot_reply_;  // the bring-up's data; kept, as a request that never ended points at it
  std::vector<std::string> notes_;
  std::vector<std::unique_ptr<sim::Request>> stuck_;  // kept alive: the port driver points at them
};

}  // namespace wrpserve
