// The emulated x86 processor a loaded driver image runs on.
#include "sim/image/guest_cpu.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "sim/platform/platform.h"

namespace sim {

namespace {
// Runs 32-bit x86 driver code in Unicorn, at the same addresses its memory has in this process, so
// pointers pass between both sides unchanged. call() puts the arguments and a sentinel return
// address on the emulated stack, and run() keeps restarting the emulator until the sentinel's trap
// fires. Hooks hand port, device-memory and service accesses to the platform and to registered
// handlers. A fault found in a hook is recorded and stops the emulator; run() throws it once
// uc_emu_start has returned. Work deferred by a handler also runs there, between two starts.
constexpr std::uint32_t kPage = 0x1000;
// Fill word for unused stack. lowest_touched() searches upwards from the bottom for the first word
// that differs, and that word marks the deepest use.
constexpr std::uint32_t kStackPaint = 0x5AA5C33C;

// The host area of the processor, one mapping: guard, stack, guard, descriptor tables and task
// state (with the I/O permission bitmap), trap page.
constexpr std::uint32_t kGuardBelow = 0;
constexpr std::uint32_t kStackAt = kPage;
constexpr std::uint32_t kGuardAbove = kStackAt + kGuestStackBytes;
constexpr std::uint32_t kSystemAt = kGuardAbove + kPage;
constexpr std::uint32_t kGdtAt = kSystemAt;           // six descriptors
// Six descriptors take 48 bytes, so the code at offset 0x100 lies clear of them in the same page.
constexpr std::uint32_t kEnterAt = kSystemAt + 0x100;  // the way down to privilege level 3
constexpr std::uint32_t kTssAt = kSystemAt + kPage;
// These 8297 bytes start at page 1 of the system area and reach into page 3; the trap page follows
// as page 4. If the task state grows past three pages, kTrapAt has to move.
constexpr std::uint32_t kTssBytes = 104 + 8192 + 1;  // task state, I/O bitmap, closing byte
constexpr std::uint32_t kTrapAt = kSystemAt + 4 * kPage;
constexpr std::uint32_t kAreaBytes = kTrapAt + kPage;

// A selector is the descriptor's byte offset in the table plus the privilege level in its low two
// bits: 0x1B is offset 0x18 at level 3, and 0x28 is offset 0x28 at level 0.
constexpr std::uint16_t kCode3 = 0x1B, kData3 = 0x23, kCode0 = 0x08, kData0 = 0x10, kTaskState = 0x28;

std::uint32_t page_of(std::uint64_t a) { return static_cast<std::uint32_t>(a & ~std::uint64_t(kPage - 1)); }
// Cuts a host pointer to 32 bits, so memory handed to the emulator must lie below 4 GB for ptr_of
// to lead back to it.
std::uint32_t addr_of(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }
void* ptr_of(std::uint32_t a) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(a)); }

// Base and limit are scattered over the eight bytes as the processor expects, and the limit has 20
// bits. With limit 0xFFFFF and flags 0xC0, byte 6 becomes 0xCF: the limit counts 4 KB units and
// the segment spans 4 GB.
void put_descriptor(std::uint8_t* d, std::uint32_t base, std::uint32_t limit, std::uint8_t access, std::uint8_t flags) {
  d[0] = std::uint8_t(limit);
  d[1] = std::uint8_t(limit >> 8);
  d[2] = std::uint8_t(base);
  d[3] = std::uint8_t(base >> 8);
  d[4] = std::uint8_t(base >> 16);
  d[5] = access;
  d[6] = std::uint8_t(flags | ((limit >> 16) & 0x0F));
  d[7] = std::uint8_t(base >> 24);
}

const char* exception_name(std::uint32_t n) {
  switch (n) {
    case 0: return "divide error";
    case 1: return "debug";
    case 4: return "overflow";
    case 5: return "bound range";
    case 6: return "invalid opcode";
    case 8: return "double fault (a privileged instruction)";
    case 10: return "invalid task state";
    case 11: return "segment not present";
    case 12: return "stack fault";
    case 13: return "general protection (a privileged instruction or a bad segment)";
    case 14: return "page fault";
    case 16: return "floating-point error";
    case 17: return "alignment check";
    default: return "software interrupt";
  }
}

GuestCpu* cpu_of(void* user) { return static_cast<GuestCpu*>(user); }

// Returning true makes Unicorn retry the access, so unmapped_access() must have mapped the page by
// then; false ends the run.
bool hook_unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
  return cpu_of(user)->unmapped_access(type, address, size);
}
void hook_interrupt(uc_engine*, std::uint32_t number, void* user) { cpu_of(user)->interrupt(number); }
void hook_block(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  cpu_of(user)->count_block(static_cast<std::uint32_t>(address));
}
void hook_service(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  cpu_of(user)->service_trap(static_cast<std::uint32_t>(address));
}
std::uint32_t hook_in(uc_engine*, std::uint32_t port, int size, void* user) { return cpu_of(user)->port_in(port, size); }
void hook_out(uc_engine*, std::uint32_t port, int size, std::uint32_t value, void* user) {
  cpu_of(user)->port_out(port, size, value);
}
bool hook_invalid(uc_engine*, void* user) {
  cpu_of(user)->fault("invalid instruction");
  return false;
}

// Unicorn passes its device callbacks an offset into the mapped region, so the page is kept here
// to rebuild the full address.
struct MmioPage {
  GuestCpu* cpu;
  std::uint32_t page;
};
std::uint64_t mmio_read_cb(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* m = static_cast<MmioPage*>(user);
  return m->cpu->mmio_read(m->page + static_cast<std::uint32_t>(offset), size);
}
void mmio_write_cb(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto* m = static_cast<MmioPage*>(user);
  m->cpu->mmio_write(m->page + static_cast<std::uint32_t>(offset), size, value);
}
// The emulator holds raw pointers to these entries. They are allocated one by one so that they
// stay in place when the vector grows, and they are shared by all processors, which is why each
// names its owner.
std::vector<std::unique_ptr<MmioPage>>& mmio_users() {
  static std::vector<std::unique_ptr<MmioPage>> users;
  return users;
}

// Host pages reserved for service entries the host hands out. A reservation lasts as long as the
// process: released when the last machine went, the page could be taken by the allocator in the
// meantime, and a later machine would find its entry in memory this process uses.
std::set<std::uint32_t>& reserved_pages() {
  static std::set<std::uint32_t> pages;
  return pages;
}

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw GuestFault(fmt::format("emulator: {}: {}", what, uc_strerror(e)));
}
}  // namespace

GuestCpu::GuestCpu(Platform& platform) : platform_(platform) {
  try {
    setup();
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so release() is called here and
    // has to cope with a setup that stopped partway.
    release();
    throw;
  }
}

GuestCpu::~GuestCpu() { release(); }

void GuestCpu::setup() {
  check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "opening the x86 emulator");
  void* p = mmap(nullptr, kAreaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw GuestFault("no memory for the emulated processor's stack");
  system_ = static_cast<std::uint8_t*>(p);
  system_base_ = addr_of(p);
  system_size_ = kAreaBytes;
  // The guard pages are closed to this process and are not mapped in the emulator either, so a
  // push below the stack ends in unmapped_access(), which reports the overflow.
  mprotect(system_ + kGuardBelow, kPage, PROT_NONE);
  mprotect(system_ + kGuardAbove, kPage, PROT_NONE);
  stack_bottom_ = system_base_ + kStackAt;
  stack_top_ = system_base_ + kGuardAbove;
  check(uc_mem_map_ptr(uc_, stack_bottom_, kGuestStackBytes, UC_PROT_READ | UC_PROT_WRITE, system_ + kStackAt), "stack");
  check(uc_mem_map_ptr(uc_, system_base_ + kSystemAt, kTrapAt - kSystemAt, UC_PROT_READ | UC_PROT_WRITE | UC_PROT_EXEC,
                       system_ + kSystemAt),
        "descriptor tables");
  std::memset(system_ + kTrapAt, 0xCC, kPage);  // every trap but a service's is an int3
  check(uc_mem_map_ptr(uc_, system_base_ + kTrapAt, kPage, UC_PROT_READ | UC_PROT_EXEC, system_ + kTrapAt), "traps");
  trap_base_ = next_trap_ = system_base_ + kTrapAt;
  // One slot for each byte of the trap page, so service_trap() finds its handler by offset without
  // a search.
  service_traps_.resize(kPage);
  // The return address that call() gives to every routine. Its trap is how run() learns that the
  // routine has finished.
  sentinel_ = add_trap("return to the port layer", [this] {
    returned_ = true;
    uc_emu_stop(uc_);
  });

  auto add = [&](int type, void* cb, std::uint32_t insn = 0) {
    uc_hook h;
    // A begin of 1 and an end of 0 form an empty range, which Unicorn takes as all addresses.
    // Instruction hooks need the instruction as an extra argument.
    const uc_err e = insn ? uc_hook_add(uc_, &h, type, cb, this, 1, 0, insn) : uc_hook_add(uc_, &h, type, cb, this, 1, 0);
    check(e, "installing a hook");
  };
  add(UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&hook_unmapped));
  add(UC_HOOK_INTR, reinterpret_cast<void*>(&hook_interrupt));
  // Only code in the trap page gets the hook's call, when it is translated; the driver's own code
  // runs without it.
  uc_hook service;
  check(uc_hook_add(uc_, &service, UC_HOOK_CODE, reinterpret_cast<void*>(&hook_service), this, trap_base_,
                    trap_base_ + kPage - 1),
        "installing the service hook");
  add(UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&hook_invalid));
  add(UC_HOOK_INSN, reinterpret_cast<void*>(&hook_in), UC_X86_INS_IN);
  add(UC_HOOK_INSN, reinterpret_cast<void*>(&hook_out), UC_X86_INS_OUT);
  // Comes last because it already runs emulated code, which needs the hooks and the sentinel.
  setup_privilege();
}

void GuestCpu::release() {
  // The emulator is closed first, since it still refers to the device entries and the stack memory
  // freed below. Clearing both pointers makes a second call harmless.
  if (uc_) uc_close(uc_);
  uc_ = nullptr;
  auto& users = mmio_users();
  std::erase_if(users, [this](const auto& u) { return u->cpu == this; });
  if (system_) munmap(system_, system_size_);
  system_ = nullptr;
}

// Flat segments for privilege levels 0 and 3 and a task state whose I/O bitmap opens every port;
// one interrupt return then leaves the processor at level 3 for good.
void GuestCpu::setup_privilege() {
  std::uint8_t* gdt = system_ + kGdtAt;
  std::memset(gdt, 0, 6 * 8);
  put_descriptor(gdt + kCode0, 0, 0xFFFFF, 0x9A, 0xC0);
  put_descriptor(gdt + kData0, 0, 0xFFFFF, 0x92, 0xC0);
  put_descriptor(gdt + (kCode3 & ~3), 0, 0xFFFFF, 0xFA, 0xC0);
  put_descriptor(gdt + (kData3 & ~3), 0, 0xFFFFF, 0xF2, 0xC0);
  const std::uint32_t tss = system_base_ + kTssAt;
  put_descriptor(gdt + kTaskState, tss, kTssBytes - 1, 0x89, 0x00);
  std::uint8_t* t = system_ + kTssAt;
  std::memset(t, 0, kTssBytes);
  t[102] = 104;  // the I/O bitmap starts right after the task state; all zero: every port open
  // The processor may read two bitmap bytes for one port access, so a byte of ones has to follow
  // the bitmap within the segment limit.
  t[kTssBytes - 1] = 0xFF;

  uc_x86_mmr gdtr{0, system_base_ + kGdtAt, 6 * 8 - 1, 0};
  check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "descriptor table");
  std::uint32_t sel = kCode0;
  check(uc_reg_write(uc_, UC_X86_REG_CS, &sel), "code segment");
  sel = kData0;
  check(uc_reg_write(uc_, UC_X86_REG_SS, &sel), "stack segment");
  // The data segments get the level 3 selector already here: on a return to an outer level the
  // processor clears data segment registers that are too privileged for it.
  sel = kData3;
  for (int r : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS}) check(uc_reg_write(uc_, r, &sel), "segment");
  uc_x86_mmr tr{kTaskState, tss, kTssBytes - 1, 0x89};
  check(uc_reg_write(uc_, UC_X86_REG_TR, &tr), "task register");

  // push ss3; push esp3; push eflags; push cs3; push sentinel; iretd
  std::uint8_t* c = system_ + kEnterAt;
  // The interrupt return lands on the sentinel, so entering level 3 ends run() just as a returning
  // routine does.
  const std::uint32_t esp3 = stack_top_ - 16, target = sentinel_;
  std::size_t n = 0;
  // This push takes one sign-extended byte, which works because the selectors and the flags value
  // are below 0x80.
  c[n++] = 0x6A, c[n++] = kData3;
  c[n++] = 0x68, std::memcpy(c + n, &esp3, 4), n += 4;
  c[n++] = 0x6A, c[n++] = 0x02;
  c[n++] = 0x6A, c[n++] = kCode3;
  c[n++] = 0x68, std::memcpy(c + n, &target, 4), n += 4;
  c[n++] = 0xCF;
  set_reg(UC_X86_REG_ESP, stack_top_ - 64);
  // Gives run() a current frame while no routine has been called yet.
  frames_.push_back(Frame{"(entering level 3)", stack_top_, stack_top_});
  run(system_base_ + kEnterAt);
  frames_.pop_back();
  // Reaching the sentinel does not by itself prove the level, so the code segment is checked as
  // well.
  if (reg(UC_X86_REG_CS) != kCode3) throw GuestFault("emulator: could not enter privilege level 3");
}

// Start and size must be multiples of the page size, as Unicorn requires. The range is also
// recorded for reachable().
void GuestCpu::map_host(std::uint32_t start, std::uint32_t size) {
  check(uc_mem_map_ptr(uc_, start, size, UC_PROT_ALL, ptr_of(start)), "mapping the image");
  host_maps_.emplace_back(start, start + size);
}

// Counts the users of each page and maps nothing yet; the first access does that in
// unmapped_access(). A buffer of 16 bytes at 0x12FF8 counts for pages 0x12000 and 0x13000. The
// 64-bit loop variable keeps a range that ends at 4 GB from wrapping round.
void GuestCpu::share(std::uint32_t start, std::uint32_t size) {
  if (size == 0) return;
  for (std::uint64_t p = page_of(start); p < std::uint64_t(start) + size; p += kPage) ++share_pages_[std::uint32_t(p)];
}

void GuestCpu::unshare(std::uint32_t start, std::uint32_t size) {
  if (size == 0) return;
  for (std::uint64_t p = page_of(start); p < std::uint64_t(start) + size; p += kPage) {
    auto it = share_pages_.find(std::uint32_t(p));
    // Pages that were not shared are skipped, and a page with other users left stays shared.
    if (it == share_pages_.end() || --it->second) continue;
    share_pages_.erase(it);
    // Unmapped before the driver runs again, unless shared again by then: the next request's
    // buffers often lie in the pages the last one used, and each change of the emulator's memory
    // map costs more than a short routine call.
    if (mapped_pages_.count(std::uint32_t(p))) stale_pages_.push_back(std::uint32_t(p));
  }
}

void GuestCpu::drop_stale_pages() {
  // The same page may have been queued several times, and the runs below need ascending order.
  // Pages 0x5000, 0x6000 and 0x8000 become one unmap of 0x2000 bytes and one of 0x1000.
  std::sort(stale_pages_.begin(), stale_pages_.end());
  stale_pages_.erase(std::unique(stale_pages_.begin(), stale_pages_.end()), stale_pages_.end());
  for (std::size_t i = 0; i < stale_pages_.size();) {
    const std::uint32_t first = stale_pages_[i];
    std::uint32_t next = first;
    // a run of adjacent pages still mapped and no longer shared goes in one unmap
    while (i < stale_pages_.size() && stale_pages_[i] == next && !share_pages_.count(next) && mapped_pages_.count(next)) {
      mapped_pages_.erase(next);
      next += kPage, ++i;
    }
    if (next != first) {
      uc_mem_unmap(uc_, first, next - first);
    } else {
      // The page is in use again or already unmapped. Without this step the loop would stay on it
      // forever.
      ++i;
    }
  }
  stale_pages_.clear();
}

// The range must lie wholly in one mapped image, wholly in the stack, or wholly in shared pages; a
// mixture counts as unreachable. Shared pages count before they are mapped, since the first access
// maps them.
bool GuestCpu::reachable(std::uint32_t start, std::uint32_t size) const {
  const std::uint64_t end = std::uint64_t(start) + size;
  if (end > 0x1'0000'0000ull) return false;
  for (const auto& [a, b] : host_maps_)
    if (start >= a && end <= b) return true;
  if (start >= stack_bottom_ && end <= stack_top_) return true;
  for (std::uint64_t p = page_of(start); p < end; p += kPage)
    if (!share_pages_.count(std::uint32_t(p))) return false;
  return true;
}

// Shared memory is mapped without execute permission. None of the pages may be mapped already,
// because Unicorn refuses overlapping regions.
void GuestCpu::map_pages(std::uint32_t first, std::uint32_t pages) {
  check(uc_mem_map_ptr(uc_, first, pages * kPage, UC_PROT_READ | UC_PROT_WRITE, ptr_of(first)), "mapping shared memory");
  for (std::uint32_t i = 0; i < pages; ++i) mapped_pages_[first + i * kPage] = true;
}

// Such a trap takes a single byte, the int3 already there, so consecutive traps have consecutive
// addresses. The handler has to arrange the return itself, for example with return_to_caller().
std::uint32_t GuestCpu::add_trap(std::string name, Handler handler) {
  if (next_trap_ >= trap_base_ + kPage) throw GuestFault("emulator: too many traps");
  const std::uint32_t at = next_trap_++;
  traps_[at] = Trap{std::move(name), std::move(handler)};
  return at;
}

// Unlike an int3 trap, this stub returns through its own emulated ret, so the handler need not
// touch EIP or ESP. For 8 bytes of arguments the code is 90 C2 08 00. Entries are aligned to four
// bytes: after the sentinel at offset 0 the next one starts at offset 4.
std::uint32_t GuestCpu::add_service_trap(std::string name, unsigned popped_bytes, Handler handler) {
  const std::uint32_t at = (next_trap_ + 3) & ~3u;
  if (at + 4 > trap_base_ + kPage || popped_bytes > 0xFFFF) throw GuestFault("emulator: too many traps");
  std::uint8_t* code = system_ + kTrapAt + (at - trap_base_);
  code[0] = 0x90;  // nop, where the service hook runs the handler
  code[1] = 0xC2;  // ret popped_bytes
  code[2] = std::uint8_t(popped_bytes);
  code[3] = std::uint8_t(popped_bytes >> 8);
  next_trap_ = at + 4;
  service_traps_[at - trap_base_] = std::make_unique<Trap>(Trap{std::move(name), std::move(handler)});
  return at;
}

// Places a constant among the traps for emulated code to read; the page is not writable from
// there.
std::uint32_t GuestCpu::add_table_word(std::uint32_t value) {
  const std::uint32_t at = (next_trap_ + 3) & ~3u;
  if (at + 4 > trap_base_ + kPage) throw GuestFault("emulator: too many traps");
  std::memcpy(system_ + kTrapAt + (at - trap_base_), &value, 4);
  next_trap_ = at + 4;
  return at;
}

void GuestCpu::patch_code(std::uint32_t address, const std::uint8_t* bytes, std::uint32_t size) {
  check(uc_mem_write(uc_, address, bytes, size), "patching code");
  // Unicorn keeps translated blocks, which would go on running the old bytes after the write.
  check(uc_ctl_remove_cache(uc_, std::uint64_t{address}, std::uint64_t{address} + size), "dropping translated code");
}

void GuestCpu::add_trap_at(std::uint32_t address, std::string name, Handler handler) {
  const std::uint32_t page = page_of(address);
  // An address that already has a trap only gets the new handler; mapping its page again would
  // fail.
  if (std::find(mmio_pages_.begin(), mmio_pages_.end(), page) == mmio_pages_.end() && !traps_.count(address)) {
    bool page_known = false;
    for (const auto& t : traps_) page_known |= page_of(t.first) == page && (t.first < trap_base_ || t.first >= trap_base_ + kPage);
    if (!page_known) {
      // The page must be free in this process too, so that no host memory is ever shared there;
      // once reserved it stays so for every later machine (reserved_pages).
      auto& reserved = reserved_pages();
      if (!reserved.count(page)) {
        void* r = mmap(ptr_of(page), kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may map
        // elsewhere, so the result is compared and a stray mapping given back.
        if (r == MAP_FAILED || addr_of(r) != page) {
          if (r != MAP_FAILED) munmap(r, kPage);
          throw GuestFault(fmt::format("the host's service entry {:#x} lies in memory this process uses", address));
        }
        reserved.insert(page);
      }
      // The emulator gets memory of its own for this page; the host page at the same address stays
      // reserved and inaccessible.
      check(uc_mem_map(uc_, page, kPage, UC_PROT_READ | UC_PROT_EXEC), "mapping a service entry");
      std::vector<std::uint8_t> fill(kPage, 0xCC);
      check(uc_mem_write(uc_, page, fill.data(), kPage), "filling a service entry");
    }
  }
  traps_[address] = Trap{std::move(name), std::move(handler)};
}

std::uint32_t GuestCpu::reg(int id) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}
void GuestCpu::set_reg(int id, std::uint32_t value) { uc_reg_write(uc_, id, &value); }
bool GuestCpu::carry() const { return reg(UC_X86_REG_EFLAGS) & 1; }
void GuestCpu::set_carry(bool on) {
  const std::uint32_t f = reg(UC_X86_REG_EFLAGS);
  set_reg(UC_X86_REG_EFLAGS, on ? (f | 1) : (f & ~1u));
}

std::uint32_t GuestCpu::read_u32(std::uint32_t address) const {
  std::uint32_t v = 0;
  // The stack is this process's memory at the same address (the arguments of every trap).
  if (address >= stack_bottom_ && address <= stack_top_ - 4) return std::memcpy(&v, ptr_of(address), 4), v;
  // An unreadable address gives all ones, which a caller cannot tell from a stored 0xFFFFFFFF.
  if (uc_mem_read(uc_, address, &v, 4) != UC_ERR_OK) return 0xFFFFFFFF;
  return v;
}
// Valid on entry to a trap, where ESP points at the return address: argument 0 is at ESP + 4 and
// argument 1 at ESP + 8.
std::uint32_t GuestCpu::stack_arg(unsigned i) const { return read_u32(reg(UC_X86_REG_ESP) + 4 + 4 * i); }

// Does in registers what a ret would do. Pass 0 when the caller removes the arguments, or their
// size in bytes for stdcall.
void GuestCpu::return_to_caller(unsigned popped_bytes) {
  const std::uint32_t esp = reg(UC_X86_REG_ESP);
  set_reg(UC_X86_REG_EIP, read_u32(esp));
  set_reg(UC_X86_REG_ESP, esp + 4 + popped_bytes);
}

// For handlers whose work calls emulated routines. It is carried out by run() once the emulator
// has stopped, and its result becomes EAX.
void GuestCpu::defer(std::function<std::uint32_t()> work) {
  deferred_ = std::move(work);
  uc_emu_stop(uc_);
}

void GuestCpu::stop() { uc_emu_stop(uc_); }

void GuestCpu::bound_code(std::uint32_t start, std::uint32_t size) {
  if (size == 0) return;
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&hook_block), this, start, start + size - 1),
        "installing the block count");
}

void GuestCpu::count_block(std::uint32_t address) {
  // Blocks may still be reported after the stop request; without this test the unsigned counter
  // would wrap to a huge value.
  if (blocks_left_ == 0) return;  // already stopping
  if (--blocks_left_ == 0) {
    fault(fmt::format("{} does not return: it ran {} blocks of code in one call, spinning", routine(), kBlockBudget),
          address);
  }
}

std::string GuestCpu::where(std::optional<std::uint32_t> at) const {
  if (!at && trap_caller_) {
    const std::uint32_t caller = *trap_caller_;
    const std::string name = name_address ? name_address(caller) : std::string();
    return fmt::format("called from {:#x}{}{}, in {}", caller, name.empty() ? "" : " ", name, routine());
  }
  // An explicit address comes first, then the service instruction being handled, then EIP, which
  // during an interrupt already points past the instruction.
  const std::uint32_t eip = at.value_or(trap_instruction_.value_or(reg(UC_X86_REG_EIP)));
  std::uint8_t bytes[8];
  std::string code;
  // Read byte by byte, so that an instruction close to the end of a mapping still shows the bytes
  // that exist.
  for (unsigned i = 0; i < sizeof bytes; ++i) {
    if (uc_mem_read(uc_, eip + i, &bytes[i], 1) != UC_ERR_OK) break;
    code += fmt::format("{}{:02x}", i ? " " : "", bytes[i]);
  }
  const std::string name = name_address ? name_address(eip) : std::string();
  return fmt::format("at {:#x}{}{}, instruction bytes [{}], in {}", eip, name.empty() ? "" : " ", name,
                     code.empty() ? "unreadable" : code, routine());
}

void GuestCpu::fault(const std::string& what, std::optional<std::uint32_t> at) {
  // The first fault is kept, as later ones are often its consequences.
  if (!fault_) fault_ = what + " " + where(at);
  uc_emu_stop(uc_);
}

bool GuestCpu::unmapped_access(int type, std::uint64_t address64, int size) {
  const auto address = static_cast<std::uint32_t>(address64);
  const char* kind = type == UC_MEM_WRITE_UNMAPPED ? "write to" : type == UC_MEM_FETCH_UNMAPPED ? "jump to" : "read of";
  // Tested before device and shared memory, so a jump into either is reported and never maps a
  // page.
  if (type == UC_MEM_FETCH_UNMAPPED) {
    fault(fmt::format("{} {:#x}, where no code is mapped", kind, address));
    return false;
  }
  if (platform_.linear.translate(address)) {
    const std::uint32_t page = page_of(address);
    // The whole page becomes device memory even if only part of it translates; mmio_read() and
    // mmio_write() check each access again.
    mmio_users().push_back(std::make_unique<MmioPage>(MmioPage{this, page}));
    MmioPage* user = mmio_users().back().get();
    check(uc_mmio_map(uc_, page, kPage, mmio_read_cb, user, mmio_write_cb, user), "mapping device memory");
    mmio_pages_.push_back(page);
    return true;
  }
  if (address >= system_base_ + kGuardBelow && address < system_base_ + kGuardBelow + kPage) {
    fault(fmt::format("stack overflow: {} bytes at {:#x} lie in the guard page below the {} KB stack", size, address,
                      kGuestStackBytes / 1024));
    return false;
  }
  const std::uint32_t page = page_of(address);
  if (share_pages_.count(page) && !mapped_pages_.count(page)) {
    // Maps the whole run of shared, unmapped neighbours at once. If 0x7000 to 0x9000 are shared
    // and 0x8000 is touched, all three pages are mapped together and the other two cause no
    // further stop.
    std::uint32_t first = page, last = page;
    while (first >= kPage && share_pages_.count(first - kPage) && !mapped_pages_.count(first - kPage)) first -= kPage;
    while (share_pages_.count(last + kPage) && !mapped_pages_.count(last + kPage)) last += kPage;
    map_pages(first, (last - first) / kPage + 1);
    return true;
  }
  fault(fmt::format("{} {} bytes at {:#x}, which is not mapped", kind, size, address));
  return false;
}

void GuestCpu::interrupt(std::uint32_t number) {
  struct Clear {
    GuestCpu& c;
    ~Clear() { c.trap_caller_.reset(), c.trap_instruction_.reset(); }
  } clear{*this};
  guarded([&] {
    const std::uint32_t eip = reg(UC_X86_REG_EIP);
    if (number == 3) {
      // EIP is already past the one-byte int3, so the trap's address is one lower. The sentinel
      // has no caller to record, because the routine's ret has taken the return address off the
      // stack.
      auto t = traps_.find(eip - 1);
      if (t == traps_.end()) {
        fault("breakpoint (int3) that is no import or service entry", eip - 1);
        return;
      }
      // A fault inside a service names the instruction that called it.
      trap_caller_ = t->first == sentinel_ ? std::nullopt : std::optional(read_u32(reg(UC_X86_REG_ESP)));
      t->second.handler();
      trap_caller_.reset();
    } else if (number == 0x20) {
      std::uint32_t id = 0;
      // The int 20h instruction is two bytes long and its identifier follows as a 32-bit word, so
      // EIP now points at that word. It is not moved past the word here.
      trap_instruction_ = eip - 2;
      if (uc_mem_read(uc_, eip, &id, 4) != UC_ERR_OK) return fault("int 20h without a service identifier after it");
      if (!on_service_call) return fault(fmt::format("service call {:#010x} with no host", id));
      on_service_call(id);
      trap_instruction_.reset();
    } else {
      fault(fmt::format("processor exception {}: {}", number, exception_name(number)));
    }
  });
}

// Called before every instruction of the trap page: a service's nop runs its handler, the rest
// (the services' returns, the int3 traps) goes on as it is.
void GuestCpu::service_trap(std::uint32_t address) {
  // The unsigned subtraction checks both ends of the page at once, as an address below it wraps to
  // a large number.
  const Trap* t = address - trap_base_ < kPage ? service_traps_[address - trap_base_].get() : nullptr;
  if (!t) return;
  struct Clear {
    GuestCpu& c;
    ~Clear() { c.trap_caller_.reset(); }
  } clear{*this};
  guarded([&] {
    trap_caller_ = read_u32(reg(UC_X86_REG_ESP));  // a fault inside the service names its caller
    t->handler();
  });
}

std::uint32_t GuestCpu::port_in(std::uint32_t port, int size) {
  std::uint32_t v = 0xFFFFFFFF;
  guarded([&] { v = platform_.io.read(port & 0xFFFF, static_cast<unsigned>(size)); });
  return v;
}
void GuestCpu::port_out(std::uint32_t port, int size, std::uint32_t value) {
  guarded([&] { platform_.io.write(port & 0xFFFF, static_cast<unsigned>(size), value); });
}

std::uint64_t GuestCpu::mmio_read(std::uint32_t address, unsigned size) {
  std::uint64_t v = ~std::uint64_t(0);
  guarded([&] {
    v = 0;
    // Splits the access into widths of 4, 2 and 1 bytes, lowest address first, and places each
    // part by its offset: an 8-byte read takes its upper half from address + 4, shifted by 32
    // bits.
    for (unsigned done = 0; done < size;) {
      const unsigned width = size - done >= 4 ? 4 : size - done >= 2 ? 2 : 1;
      auto phys = platform_.linear.translate(address + done);
      // The last byte is translated too, so that a part reaching over the end of the mapping is
      // refused before the device sees it.
      auto last = platform_.linear.translate(address + done + width - 1);
      if (!phys || !last) return fault(fmt::format("read of {} bytes at {:#x}, outside the mapped range", size, address));
      v |= std::uint64_t(platform_.memory.read(*phys, width)) << (8 * done);
      done += width;
    }
  });
  return v;
}

void GuestCpu::mmio_write(std::uint32_t address, unsigned size, std::uint64_t value) {
  guarded([&] {
    for (unsigned done = 0; done < size;) {
      const unsigned width = size - done >= 4 ? 4 : size - done >= 2 ? 2 : 1;
      auto phys = platform_.linear.translate(address + done);
      auto last = platform_.linear.translate(address + done + width - 1);
      if (!phys || !last) return fault(fmt::format("write of {} bytes at {:#x}, outside the mapped range", size, address));
      platform_.memory.write(*phys, width, static_cast<std::uint32_t>(value >> (8 * done)));
      done += width;
    }
  });
}

// Only what lies above the paint already there is painted: a call's frames rarely reach far.
void GuestCpu::paint_stack(std::uint32_t below) {
  // Everything below painted_below_ still holds paint, so filling starts there and goes up to the
  // given address.
  for (std::uint32_t a = std::max(painted_below_, stack_bottom_); a + 4 <= below && a < stack_top_; a += 4)
    std::memcpy(ptr_of(a), &kStackPaint, 4);
  painted_below_ = std::max(painted_below_, below & ~3u);
}

// Returns the lowest stack word that no longer holds paint, or the stack's top if all do. The
// stack below the running code must have been painted beforehand.
std::uint32_t GuestCpu::lowest_touched() {
  std::uint32_t a = stack_bottom_;
  for (; a < stack_top_; a += 4) {
    std::uint32_t v;
    std::memcpy(&v, ptr_of(a), 4);
    if (v != kStackPaint) break;
  }
  painted_below_ = a;
  return a;
}

void GuestCpu::run(std::uint32_t from) {
  returned_ = false;
  std::uint32_t eip = from;
  for (;;) {
    // The memory map is changed here while the emulator is stopped.
    if (!stale_pages_.empty()) drop_stale_pages();
    // Address 0 as the end and zero limits mean that only a hook or an error ends the run.
    const uc_err e = uc_emu_start(uc_, eip, 0, 0, 0);
    // A stored exception goes before a fault message. Both are cleared as they are taken, so they
    // cannot end a later run.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if (fault_) {
      const std::string message = *std::exchange(fault_, std::nullopt);
      if (on_fault) on_fault(message);
      throw GuestFault(message);
    }
    if (e != UC_ERR_OK) {
      const std::string message = fmt::format("emulator stopped: {} {}", uc_strerror(e), where());
      if (on_fault) on_fault(message);
      throw GuestFault(message);
    }
    if (returned_) return;
    if (!deferred_) {
      const std::string message = fmt::format("emulator stopped for no reason {}", where());
      if (on_fault) on_fault(message);
      throw GuestFault(message);
    }
    auto work = std::exchange(deferred_, nullptr);
    Frame& f = frames_.back();
    // Measured before the work runs, because a nested call repaints the stack below this frame.
    f.lowest = std::min(f.lowest, lowest_touched());
    uc_context* saved = nullptr;
    check(uc_context_alloc(uc_, &saved), "saving the processor state");
    // Nested calls change the registers, ESP and EIP included, so the suspended routine's state is
    // set aside and put back afterwards.
    uc_context_save(uc_, saved);
    std::uint32_t result = 0;
    try {
      result = work();
    } catch (...) {
      uc_context_free(saved);
      throw;
    }
    uc_context_restore(uc_, saved);
    uc_context_free(saved);
    // Has to follow the restore, which would otherwise overwrite the result with the old EAX.
    set_reg(UC_X86_REG_EAX, result);  // the trap's return goes on from here
    // Covers what nested calls left below the stack pointer, so their depth is not charged to this
    // routine.
    paint_stack(reg(UC_X86_REG_ESP));
    eip = reg(UC_X86_REG_EIP);
    // A stop from the service hook comes before the stub's nop: going on there would run the
    // service again.
    if (eip - trap_base_ < kPage && service_traps_[eip - trap_base_]) ++eip;
    // A nested call has set this flag when it reached the sentinel; left set, it would hide the
    // next stop of this routine.
    returned_ = false;
  }
}

std::uint32_t GuestCpu::call(const std::string& routine, std::uint32_t address,
                             std::initializer_list<std::uint32_t> args) {
  // A routine called while another is suspended (discovery inside DriverEntry) runs below it.
  std::uint32_t esp = frames_.empty() ? stack_top_ - 16 : reg(UC_X86_REG_ESP) - 64;
  const std::uint32_t need = 4 * static_cast<std::uint32_t>(args.size() + 1);
  if (esp < stack_bottom_ + need) throw GuestFault(fmt::format("stack overflow: no room to call {}", routine));
  esp -= need;
  const std::uint32_t entry_esp = esp;
  std::memcpy(ptr_of(esp), &sentinel_, 4);
  std::uint32_t at = esp + 4;
  for (std::uint32_t a : args) std::memcpy(ptr_of(at), &a, 4), at += 4;
  // The words just written are no paint, so the painted area may reach no higher than the new
  // stack pointer.
  painted_below_ = std::min(painted_below_, esp);

  frames_.push_back(Frame{routine, entry_esp, entry_esp});
  // Each call has a budget of its own; the suspended caller's goes on when it returns.
  struct Pop {
    std::vector<Frame>& frames;
    std::uint64_t& blocks_left;
    std::uint64_t outer;
    // Runs on exceptions as well, so a faulting routine leaves neither its frame nor its used-up
    // budget behind.
    ~Pop() {
      frames.pop_back();
      blocks_left = outer;
    }
  } pop{frames_, blocks_left_, blocks_left_};
  blocks_left_ = kBlockBudget;
  paint_stack(entry_esp);
  set_reg(UC_X86_REG_ESP, entry_esp);
  // Only the reserved bit is set, so the routine starts with the direction flag clear, as compiled
  // code expects.
  set_reg(UC_X86_REG_EFLAGS, 0x2);
  run(address);

  Frame& f = frames_.back();
  f.lowest = std::min(f.lowest, lowest_touched());
  unsigned& deepest = stack_use_[routine];
  // Bytes used below the entry stack pointer, kept as the maximum over all calls of the same name.
  deepest = std::max(deepest, entry_esp - f.lowest);

  // The routine must remove its own arguments: with two of them, its ret 8 takes off the return
  // address and 8 more bytes, which makes the 12 reserved above.
  const std::uint32_t expected = entry_esp + need;
  const std::uint32_t actual = reg(UC_X86_REG_ESP);
  if (actual != expected) {
    const std::string message = fmt::format(
        "{} returned with the stack pointer {} {} bytes from where it belongs: the image and the port layer disagree "
        "on a calling convention (stdcall: the routine or service called removes its arguments; "
        "ScsiPortNotification and the host's C-callable services: the caller does)",
        routine, actual < expected ? "short by" : "past by", actual < expected ? expected - actual : actual - expected);
    if (on_fault) on_fault(message);
    throw GuestFault(message);
  }
  return reg(UC_X86_REG_EAX);
}

}  // namespace sim
