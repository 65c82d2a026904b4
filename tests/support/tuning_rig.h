// A machine for the transfer-mode selection: the card with its memory window and the bus timing
// model, the host's registry and Socket Services (one window mapping the card's memory window),
// and the PC Card controller that serves the card's socket (plain 82365, Cirrus Logic, or a
// memory-mapped block). The adapter record is prepared as discovery leaves it before the tuning,
// and `select()` runs SelectTransferMode on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/miniport/adapter.h"
#include "sim/controllers/exca.h"
#include "sim/host/host.h"
#include "sim/machine/machine.h"

namespace wrp_test {

constexpr const char* kTuningKeyPath = "SOFTWARE\\RVQ\\WRP2718";
constexpr u32 kNoMode = 0xFFFFFFFF;

enum class ControllerKind { None, Pcic, Cirrus, Mapped };

struct TuningRigConfig {
  sim::TimingFigures timing;
  sim::CardConfig card;
  bool record_accesses = false;  // keep every bus access in the recorder
  bool window_trials_broken = false;  // the window's trial reads break the pattern

  bool host = true;  // false: no host services at all (the registry key cannot be created)
  std::optional<u32> flags;  // registry "Flags"; absent by default
  std::optional<u32> cmdt;   // registry "CmdT"

  bool socket_services = true;  // the Socket Services window of the card's memory window was found
  std::uint8_t window_speed = 0x01;
  std::vector<std::uint8_t> accepted_speeds;  // empty: every speed; others answer 0x17
  std::optional<std::uint8_t> set_window_fails;  // every SetWindow answers this status
  bool window_mapped = true;                  // MemoryWindowAvailable

  ControllerKind controller = ControllerKind::Pcic;
  bool controller_in_table = true;  // the table lists the controller (else an empty table)
  bool io_wait_states = true;       // I/O window wait-state bit of the card's window
  std::uint8_t memory0_end_high = 0xC0;  // memory window wait states (bits 7 and 6)
  std::uint32_t timing0 = 0x000601;      // Cirrus timing set 0 as found
};

class TuningRig {
 public:
  explicit TuningRig(TuningRigConfig c = {});
  ~TuningRig();

  // SelectTransferMode with these arguments; the result is also kept in `mode`.
  u8 select(u32 timing_allowed = 1, u32 requested = kNoMode, u32 window_option = 0);

  // The registry values the selection wrote.
  std::optional<u32> dword(const char* name) const;
  std::optional<sim::RegistryValue> value(const char* name) const;
  std::string mode_text() const;  // "Mode" up to its terminating zero
  std::vector<std::string> value_names() const;  // in the order they were created
  u32 status() const { return dword("Status").value_or(0xDEADBEEF); }

  // Speed codes of the SetWindow calls made, in order.
  std::vector<std::uint8_t> set_window_speeds() const;
  // Trial kind codes (the byte written after each 0x91), in order.
  std::vector<std::uint8_t> trial_kinds() const;
  const sim::ExcaSocket* controller_socket() const;

  TuningRigConfig config;
  sim::Machine machine;
  sim::Host* host;                  // the machine's (installed only when config.host is set)
  sim::Pcic82365* pcic = nullptr;   // the machine's controller, by kind
  sim::MappedController* mapped = nullptr;
  std::unique_ptr<AdapterExtension> ext;
  std::optional<u8> mode;

 private:
  std::unique_ptr<sim::Machine::Guard> machine_guard_;
};

}  // namespace wrp_test
