// The processor of the simulated PC for a loaded driver image: an x86 emulator (unicorn) running
// 32-bit protected-mode code. Guest linear addresses are this process's own addresses: host memory
// the driver may reach (its image, its stack, the records and buffers the port layer hands it) is
// mapped into the emulator at the identical address, so a pointer means the same on both sides.
//
// The code runs at privilege level 3 with an I/O permission bitmap that opens every port, so
// in/out work (and go to the I/O bus) while every other privileged instruction raises an exception.
// Linear addresses handed out for mapped physical memory become emulator MMIO pages that go to the
// memory bus. Anything else ends the run: an access outside what is mapped, a processor exception,
// a breakpoint that is no trap, the stack running into its guard page. The run ends by GuestFault
// thrown out of call(), after the fault has been passed to on_fault.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct uc_struct;

namespace sim {

struct Platform;

class GuestFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stack the routines run on: three pages with an unmapped guard page below. The driver's
// measured need stays under 4 KB; the rest leaves room for the port layer's own frames.
constexpr std::uint32_t kGuestStackBytes = 12 * 1024;

class GuestCpu {
 public:
  explicit GuestCpu(Platform& platform);
  ~GuestCpu();
  GuestCpu(const GuestCpu&) = delete;
  GuestCpu& operator=(const GuestCpu&) = delete;

  // Host memory mapped for the CPU's lifetime (the image).
  void map_host(std::uint32_t start, std::uint32_t size);
  // Host memory the driver may reach until unshared (records and buffers of the port layer);
  // pages are mapped when first touched. Shares are counted: two shares need two unshares.
  void share(std::uint32_t start, std::uint32_t size);
  void unshare(std::uint32_t start, std::uint32_t size);
  // Whether [start, start + size) is memory the driver may use (mapped host memory or a share).
  bool reachable(std::uint32_t start, std::uint32_t size) const;
  bool on_stack(std::uint32_t address) const { return address >= stack_bottom_ && address < stack_top_; }

  // Bounds every registered-routine call by the basic blocks it runs of the code in [start, start +
  // size) (the image's code sections): a call that runs kBlockBudget blocks without returning is
  // spinning (an entry point that loops), and the run ends with a message that names the routine
  // and the address where it was. Blocks rather than instructions: the emulator calls a hook once
  // per block, not once per instruction, and a loop is at least one block per turn.
  static constexpr std::uint64_t kBlockBudget = 100'000'000;
  void bound_code(std::uint32_t start, std::uint32_t size);

  // Code in [start, start + size) whose string instructions with a repeat prefix (rep ins / outs,
  // and rep movs to or from device memory) are made as one bus run each (string_moves.cpp).
  void watch_string_moves(std::uint32_t start, std::uint32_t size);

  // A trap: executing its address runs handler (an int3 there reaches the handler).
  using Handler = std::function<void()>;
  std::uint32_t add_trap(std::string name, Handler handler);
  // A service's trap, a nop followed by the service's own return (ret popped_bytes). A code hook
  // on the nop runs handler inside the emulator's loop, which an int3 would leave; the handler only
  // sets the result, and the return runs in the emulator. An import is called on every register
  // access of the driver, so it must not write EIP either: that costs the emulator a restart.
  std::uint32_t add_service_trap(std::string name, unsigned popped_bytes, Handler handler);
  // A trap at a given address (a service entry point handed out by the host).
  void add_trap_at(std::uint32_t address, std::string name, Handler handler);
  // The host's service-call trap: int 20h followed by a 32-bit identifier; EIP is past the int.
  std::function<void(std::uint32_t id)> on_service_call;
  // A 32-bit word in the trap page, which the driver may read but not write (an entry of the
  // host's service table, which patched service calls go through); returns its address.
  std::uint32_t add_table_word(std::uint32_t value);
  // The host rewrites the driver's code: size bytes at address are replaced, and the emulator drops
  // what it translated of the old ones.
  void patch_code(std::uint32_t address, const std::uint8_t* bytes, std::uint32_t size);
  std::function<void(const std::string&)> on_fault;
  // Names a code address for messages (e.g. "WRP2718.MPD+0x1234").
  std::function<std::string(std::uint32_t)> name_address;

  // Runs the routine at address with the arguments pushed (stdcall: the routine removes them) and
  // a return to the port layer; returns EAX. Throws GuestFault when the run ends.
  std::uint32_t call(const std::string& routine, std::uint32_t address, std::initializer_list<std::uint32_t> args);
  const std::string& routine() const { return frames_.empty() ? no_routine_ : frames_.back().routine; }

  // For trap handlers.
  std::uint32_t reg(int id) const;
  void set_reg(int id, std::uint32_t value);
  bool carry() const;
  void set_carry(bool on);
  std::uint32_t stack_arg(unsigned i) const;  // the i-th argument of a call just made
  std::uint32_t read_u32(std::uint32_t address) const;
  // Returns from the call that reached the trap: EIP = [ESP], ESP past it and popped bytes.
  void return_to_caller(unsigned popped_bytes);
  // Work that may call back into the driver (ScsiPortInitialize), from a service trap: the emulator
  // stops, work runs outside it, then the trap's return runs with the work's result in EAX. A
  // handler that defers must not move EIP itself: a write of EIP makes the emulator drop the stop.
  void defer(std::function<std::uint32_t()> work);
  // Ends the run with this message and the address and bytes of the instruction (the current one,
  // or at). Handlers that fault must not move EIP, for the reason above.
  void fault(const std::string& what, std::optional<std::uint32_t> at = std::nullopt);
  std::string where(std::optional<std::uint32_t> at = std::nullopt) const;

  // Deepest stack use per routine, in bytes below the routine's entry stack pointer.
  const std::map<std::string, unsigned>& stack_use() const { return stack_use_; }

  Platform& platform() { return platform_; }

  // Emulator callbacks (public for the C hooks in guest_cpu.cpp).
  bool unmapped_access(int type, std::uint64_t address, int size);
  void interrupt(std::uint32_t number);
  void service_trap(std::uint32_t address);
  std::uint32_t port_in(std::uint32_t port, int size);
  void port_out(std::uint32_t port, int size, std::uint32_t value);
  std::uint64_t mmio_read(std::uint32_t address, unsigned size);
  void mmio_write(std::uint32_t address, unsigned size, std::uint64_t value);
  void string_instruction(std::uint32_t address, std::uint32_t size);
  void count_block(std::uint32_t address);

 private:
  struct Frame {
    std::string routine;
    std::uint32_t entry_esp = 0;
    std::uint32_t lowest = 0;
  };
  void setup();
  void release();
  void setup_privilege();
  void map_pages(std::uint32_t first_page, std::uint32_t pages);
  void drop_stale_pages();
  bool plain_memory(std::uint32_t start, std::uint64_t bytes) const;
  void put_memory(std::uint32_t start, const std::uint8_t* data, std::uint32_t bytes);
  void paint_stack(std::uint32_t below);
  std::uint32_t lowest_touched();
  // Runs f inside an emulator callback: an exception stops the emulator and is thrown again once
  // it has returned, never through the emulator's own frames.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      if (!error_) error_ = std::current_exception();
      stop();
    }
  }
  void stop();
  void run(std::uint32_t from);

  Platform& platform_;
  uc_struct* uc_ = nullptr;
  std::uint8_t* system_ = nullptr;  // descriptor tables, task state, trap page, stack
  std::uint32_t system_base_ = 0, system_size_ = 0;
  std::uint32_t stack_bottom_ = 0, stack_top_ = 0;
  std::uint32_t painted_below_ = 0;  // every stack word below this holds the paint
  std::uint32_t trap_base_ = 0, next_trap_ = 0, sentinel_ = 0;
  struct Trap {
    std::string name;
    Handler handler;
  };
  std::unordered_map<std::uint32_t, Trap> traps_;
  std::vector<std::unique_ptr<Trap>> service_traps_;  // by offset in the trap page; null where none
  std::vector<std::pair<std::uint32_t, std::uint32_t>> host_maps_;  // [start, end)
  std::map<std::uint32_t, unsigned> share_pages_;                  // page -> shares
  std::map<std::uint32_t, bool> mapped_pages_;                      // shared pages mapped now
  std::vector<std::uint32_t> stale_pages_;  // mapped pages unshared since the driver last ran
  std::vector<std::uint32_t> mmio_pages_;
  std::vector<std::uint32_t> string_hooks_;  // addresses of watched string instructions
  std::vector<std::uint8_t> run_buffer_;     // the data of a string instruction's run

  std::vector<Frame> frames_;
  std::uint64_t blocks_left_ = kBlockBudget;  // of the innermost call
  std::string no_routine_ = "(none)";
  bool returned_ = false;
  std::optional<std::string> fault_;
  std::exception_ptr error_;
  std::function<std::uint32_t()> deferred_;
  std::map<std::string, unsigned> stack_use_;
  std::optional<std::uint32_t> trap_caller_;       // in an import or service-entry trap: its caller
  std::optional<std::uint32_t> trap_instruction_;  // in a service call: the int 20h
};

}  // namespace sim
