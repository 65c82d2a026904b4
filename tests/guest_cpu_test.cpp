// The emulated processor a driver image runs on, with small routines written straight into a page:
// port I/O of every width and the string forms reach the I/O bus, linear addresses of mapped
// physical memory reach the memory bus, and everything a ring-0 driver must not do ends the run
// with the address and bytes of the instruction.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unicorn/x86.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/image/guest_cpu.h"
#include "sim/platform/platform.h"

namespace {

using Code = std::vector<std::uint8_t>;

// A device that answers every read with the low bytes of 0x44332211.
struct Answering : sim::BusTarget {
  std::uint32_t bus_read(std::uint32_t, unsigned width) override {
    return width == 4 ? 0x44332211u : width == 2 ? 0x2211u : 0x11u;
  }
  void bus_write(std::uint32_t, unsigned, std::uint32_t) override {}
};

struct CpuRig {
  sim::Platform platform;
  sim::GuestCpu cpu{platform};
  std::uint8_t* page;
  std::uint32_t base;
  Answering device;

  CpuRig() {
    page = static_cast<std::uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    base = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(page));
    cpu.map_host(base, 4096);
    platform.io.map(0x320, 8, &device, "device");
  }
  ~CpuRig() { munmap(page, 4096); }

  // Runs code with the given arguments; returns EAX. Each routine gets fresh bytes of the page's
  // first half, since the emulator keeps what it translated of code it ran before.
  std::uint32_t run(const Code& code, std::initializer_list<std::uint32_t> args = {}) {
    const std::uint32_t at = next;
    next += static_cast<std::uint32_t>(code.size() + 63) / 64 * 64;
    EXPECT_LE(next, 0x800u);
    std::memcpy(page + at, code.data(), code.size());
    if (watch_string_moves) cpu.watch_string_moves(base + at, static_cast<std::uint32_t>(code.size()));
    return cpu.call("routine", base + at, args);
  }
  std::uint32_t next = 0;
  bool watch_string_moves = false;  // as the loader does for an image's code
  // The message the run ended with.
  std::string fault(const Code& code) {
    try {
      run(code);
    } catch (const sim::GuestFault& e) {
      return e.what();
    }
    return "(no fault)";
  }
  static Code le(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
};

std::string fmt_address(std::uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", a);
  return text;
}

Code operator+(Code a, const Code& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GuestCpu, PortIoOfEveryWidthAndTheStringFormsReachTheIoBus) {
  CpuRig rig;
  const Code code = Code{0x66, 0xBA, 0x20, 0x03}  // mov dx, 0x320
                    + Code{0xEC, 0x66, 0xED, 0xED}  // in al / ax / eax, dx
                    + Code{0xEE, 0x66, 0xEF, 0xEF}  // out dx, al / ax / eax
                    + Code{0x8B, 0x7C, 0x24, 0x04, 0xB9, 0x02, 0, 0, 0, 0xFC, 0xF3, 0x66, 0x6D}  // rep insw into arg
                    + Code{0x8B, 0x74, 0x24, 0x04, 0xB9, 0x01, 0, 0, 0, 0xF3, 0x6F}  // rep outsd from arg
                    + Code{0xC2, 0x04, 0x00};                                          // ret 4
  rig.run(code, {rig.base + 0x800});
  struct Seen {
    bool write;
    unsigned width;
    std::uint32_t value;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const sim::Access& a : rig.platform.recorder.accesses())
    if (a.space == sim::Space::Io && a.address == 0x320) seen.push_back({a.write, a.width, a.value});
  const std::vector<Seen> want = {{false, 1, 0x11},       {false, 2, 0x2211},     {false, 4, 0x44332211},
                                  {true, 1, 0x11},        {true, 2, 0x2211},      {true, 4, 0x44332211},
                                  {false, 2, 0x2211},     {false, 2, 0x2211},     {true, 4, 0x22112211}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(rig.page[0x800], 0x11) << "the string read landed in the buffer";
}

TEST(GuestCpu, MappedPhysicalMemoryIsReadAndWrittenOverTheMemoryBus) {
  CpuRig rig;
  rig.platform.memory.map(0xD0000, 0x1000, &rig.device, "window");
  const std::uint32_t linear = rig.platform.linear.map(0xD0000, 0x1000);
  const Code code = Code{0xA1} + CpuRig::le(linear + 8)           // mov eax, [linear + 8]
                    + Code{0xC6, 0x05} + CpuRig::le(linear + 3) + Code{0x5A}  // mov byte [linear + 3], 0x5A
                    + Code{0xC3};
  EXPECT_EQ(rig.run(code), 0x44332211u);
  const auto& accesses = rig.platform.recorder.accesses();
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_EQ(accesses[0].address, 0xD0008u);
  EXPECT_EQ(accesses[0].width, 4u);
  EXPECT_TRUE(accesses[1].write);
  EXPECT_EQ(accesses[1].address, 0xD0003u);
  EXPECT_EQ(accesses[1].value, 0x5Au);

  // The guard page after the mapping is no memory at all.
  const std::string beyond = rig.fault(Code{0xA1} + CpuRig::le(linear + 0x1000) + Code{0xC3});
  EXPECT_NE(beyond.find("which is not mapped"), std::string::npos) << beyond;
}

// A device whose reads count up, so that order and width show, and that logs what is written;
// it takes runs whole and counts them.
struct Counting : sim::BusTarget {
  std::uint32_t next = 0x01;
  std::vector<std::uint32_t> written;
  unsigned runs = 0;
  std::uint32_t bus_read(std::uint32_t, unsigned) override { return next++ * 0x01010101u; }
  void bus_write(std::uint32_t, unsigned, std::uint32_t value) override { written.push_back(value); }
  std::uint32_t bus_read_run(std::uint32_t, unsigned width, std::uint32_t count, bool, void* data) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t v = next++ * 0x01010101u;
      std::memcpy(static_cast<std::uint8_t*>(data) + i * width, &v, width);
    }
    ++runs;
    return count;
  }
  std::uint32_t bus_write_run(std::uint32_t, unsigned width, std::uint32_t count, bool, const void* data) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t v = 0;
      std::memcpy(&v, static_cast<const std::uint8_t*>(data) + i * width, width);
      written.push_back(v);
    }
    ++runs;
    return count;
  }
};

TEST(GuestCpu, StringInstructionsMakeTheirRunOnTheBusAsTheEmulatorDoesElementByElement) {
  // push esi; push edi; esi, edi, ecx = the arguments; dx = 0x320; the direction; the instruction;
  // cld; the registers after it stored at the page's last bytes; pop edi; pop esi; ret 12
  auto routine = [](std::uint32_t results, bool down, const Code& instruction) {
    return Code{0x56, 0x57, 0x8B, 0x74, 0x24, 0x0C, 0x8B, 0x7C, 0x24, 0x10, 0x8B, 0x4C, 0x24, 0x14, 0x66, 0xBA, 0x20, 0x03,
                std::uint8_t(down ? 0xFD : 0xFC)} +
           instruction + Code{0xFC, 0x89, 0x35} + CpuRig::le(results) + Code{0x89, 0x3D} + CpuRig::le(results + 4) +
           Code{0x89, 0x0D} + CpuRig::le(results + 8) + Code{0x5F, 0x5E, 0xC2, 0x0C, 0x00};
  };
  enum Where { Buffer, Window, Port };
  struct Case {
    const char* name;
    Code instruction;
    Where from, to;
    std::uint32_t count;
    bool down;
    bool in_one_run;
  } const cases[] = {
      {"rep insb", {0xF3, 0x6C}, Port, Buffer, 7, false, true},
      {"rep insw", {0xF3, 0x66, 0x6D}, Port, Buffer, 9, false, true},
      {"rep insd", {0xF3, 0x6D}, Port, Buffer, 5, false, true},
      {"rep outsw", {0x66, 0xF3, 0x6F}, Buffer, Port, 6, false, true},
      {"rep outsd", {0xF3, 0x6F}, Buffer, Port, 4, false, true},
      {"rep movsd from the window", {0xF3, 0xA5}, Window, Buffer, 12, false, true},
      {"rep movsw from the window", {0xF3, 0x66, 0xA5}, Window, Buffer, 11, false, true},
      {"rep movsb to the window", {0xF3, 0xA4}, Buffer, Window, 5, false, true},
      {"rep movsd to the window", {0xF3, 0xA5}, Buffer, Window, 3, false, true},
      {"a descending rep movsd from the window", {0xF3, 0xA5}, Window, Buffer, 4, true, false},
      {"a descending rep insw", {0xF3, 0x66, 0x6D}, Port, Buffer, 4, true, false},
      {"no repeat count", {0xF3, 0xA5}, Window, Buffer, 0, false, false},
      {"rep movsd between two buffers", {0xF3, 0xA5}, Buffer, Buffer, 6, false, false},
  };
  struct Outcome {
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint32_t> written;
    std::uint32_t next_read;
    sim::Nanos clock;
    std::int64_t esi, edi, ecx;
    unsigned runs;
  };
  auto outcome = [&](const Case& c, bool watched) {
    CpuRig rig;
    rig.watch_string_moves = watched;
    rig.platform.recorder.enabled = false;  // the recorder makes every run single
    Counting device;
    rig.platform.io.unmap(&rig.device);
    rig.platform.io.map(0x320, 8, &device, "device");
    rig.platform.memory.map(0xD0000, 0x1000, &device, "window");
    auto cost = [](const sim::Access& a) -> sim::Nanos { return 30 + 7 * a.width + (a.write ? 5 : 0); };
    rig.platform.io.set_cost_function(cost);
    rig.platform.memory.set_cost_function(cost);
    const std::uint32_t window = rig.platform.linear.map(0xD0000, 0x1000);
    const std::uint32_t buffer = rig.base + 0x900, results = rig.base + 0xFF0;
    for (unsigned i = 0; i < 0x100; ++i) rig.page[0x900 + i] = std::uint8_t(0xA0 + i);
    const std::uint32_t span = c.down ? 0x40 : 0;  // a descending run starts at its last element
    auto at = [&](Where w, std::uint32_t offset) { return w == Window ? window + 0x100 + span : w == Buffer ? buffer + offset + span : 0; };
    const std::uint32_t source = at(c.from, 0), destination = at(c.to, 0x80);
    rig.run(routine(results, c.down, c.instruction), {source, destination, c.count});
    Outcome o;
    o.buffer.assign(rig.page + 0x900, rig.page + 0xA00);
    o.written = device.written;
    o.next_read = device.next;
    o.clock = rig.platform.clock.now();
    std::uint32_t regs[3];
    std::memcpy(regs, rig.page + 0xFF0, sizeof regs);
    o.esi = std::int64_t(regs[0]) - source;
    o.edi = std::int64_t(regs[1]) - destination;
    o.ecx = regs[2];
    o.runs = device.runs;
    return o;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome each = outcome(c, false), run = outcome(c, true);
    EXPECT_EQ(run.buffer, each.buffer);
    EXPECT_EQ(run.written, each.written);
    EXPECT_EQ(run.next_read, each.next_read);
    EXPECT_EQ(run.clock, each.clock) << "the virtual time of the run";
    if (c.from != Port) {
      EXPECT_EQ(run.esi, each.esi);
    }
    if (c.to != Port) {
      EXPECT_EQ(run.edi, each.edi);
    }
    EXPECT_EQ(run.ecx, 0);
    EXPECT_EQ(each.runs, 0u) << "the emulator makes single accesses";
    EXPECT_EQ(run.runs, c.in_one_run ? 1u : 0u);
  }
}

TEST(GuestCpu, AStringInstructionIntoMemoryTheDriverMayNotUseFaultsBeforeTheBusSeesIt) {
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "element by element");
    CpuRig rig;
    rig.watch_string_moves = watched;
    // mov edi, 0x1000; mov ecx, 4; mov dx, 0x320; rep insw; ret
    const std::string message = rig.fault(Code{0xBF} + CpuRig::le(0x1000) + Code{0xB9} + CpuRig::le(4) +
                                          Code{0x66, 0xBA, 0x20, 0x03, 0xF3, 0x66, 0x6D, 0xC3});
    EXPECT_NE(message.find("write to 2 bytes at 0x1000, which is not mapped"), std::string::npos) << message;
    EXPECT_TRUE(rig.platform.recorder.accesses().empty()) << "the destination is checked before the port is read";
  }
}

TEST(GuestCpu, SharedMemoryIsTheDriversUntilUnsharedEvenWhileItStaysMappedBetweenCalls) {
  CpuRig rig;
  auto* record = static_cast<std::uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  const auto at = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(record));
  std::memcpy(record + 0x1000, "\x78\x56\x34\x12", 4);
  const Code read = Code{0xA1} + CpuRig::le(at + 0x1000) + Code{0xC3};  // mov eax, [record + 0x1000]; ret
  rig.cpu.share(at + 0x1000, 4);
  EXPECT_EQ(rig.run(read), 0x12345678u);
  rig.cpu.unshare(at + 0x1000, 4);
  rig.cpu.share(at + 0x1000, 4);  // shared again before the driver runs: the mapping serves on
  EXPECT_EQ(rig.run(read), 0x12345678u);
  rig.cpu.share(at, 0x1004);  // two shares of the page now
  rig.cpu.unshare(at + 0x1000, 4);
  EXPECT_EQ(rig.run(read), 0x12345678u) << "one share is left";
  rig.cpu.unshare(at, 0x1004);
  const std::string message = rig.fault(read);
  EXPECT_NE(message.find(fmt_address(at + 0x1000) + ", which is not mapped"), std::string::npos) << message;
  munmap(record, 8192);
}

TEST(GuestCpu, WhatARing0DriverMustNotDoEndsTheRunNamingTheInstruction) {
  struct Case {
    const char* name;
    Code code;
    std::vector<std::string> message;
  } const cases[] = {
      {"cli", {0xFA, 0xC2, 0x04, 0x00}, {"processor exception 13", "instruction bytes [fa c2 04 00"}},
      {"mov eax, cr0", {0x0F, 0x20, 0xC0, 0xC3}, {"processor exception", "[0f 20 c0"}},
      {"hlt", {0xF4, 0xC3}, {"processor exception", "[f4 c3"}},
      {"read of unmapped memory", Code{0xA1} + CpuRig::le(0x1000) + Code{0xC3}, {"read of 4 bytes at 0x1000, which is not mapped"}},
      {"write to unmapped memory", Code{0xA3} + CpuRig::le(0x2000) + Code{0xC3}, {"write to 4 bytes at 0x2000"}},
      {"jump to unmapped memory", Code{0xB8} + CpuRig::le(0x3000) + Code{0xFF, 0xE0}, {"jump to 0x3000, where no code is mapped"}},
      {"a breakpoint", {0xCC, 0xC3}, {"breakpoint (int3) that is no import or service entry", "[cc c3"}},
      {"a push loop", {0x50, 0xEB, 0xFD}, {"stack overflow", "guard page below the 12 KB stack"}},
      {"a cdecl return from a stdcall routine", {0xC3}, {"routine returned with the stack pointer short by 4 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuRig rig;
    std::string message;
    try {
      rig.run(c.code, {0u});  // one argument, which a stdcall routine removes
    } catch (const sim::GuestFault& e) {
      message = e.what();
    }
    for (const std::string& part : c.message) EXPECT_NE(message.find(part), std::string::npos) << message;
    EXPECT_NE(message.find("routine"), std::string::npos) << message;
  }
}

TEST(GuestCpu, RecordsTheDeepestStackUseOfEachRoutine) {
  CpuRig rig;
  // sub esp, 0x200; mov dword [esp], 0; add esp, 0x200; ret
  rig.run({0x81, 0xEC, 0x00, 0x02, 0, 0, 0xC7, 0x04, 0x24, 0, 0, 0, 0, 0x81, 0xC4, 0x00, 0x02, 0, 0, 0xC3});
  EXPECT_EQ(rig.cpu.stack_use().at("routine"), 0x200u);
  rig.run({0xC3});  // a shallower call keeps the deepest figure
  EXPECT_EQ(rig.cpu.stack_use().at("routine"), 0x200u);
}

}  // namespace

// A port-layer service trap runs its handler inside the driver's call and lets the stub's own
// return remove the arguments: stdcall services pop them, a cdecl one leaves them to the caller,
// a deferred one finishes outside the emulator (running another routine meanwhile) and resumes at
// the return without running the service again, and one that faults names the call it came from.
TEST(GuestCpu, AServiceTrapAnswersInsideTheCallAndReturnsAsItsConventionSays) {
  CpuRig rig;
  sim::GuestCpu& cpu = rig.cpu;
  std::vector<std::string> calls;
  const std::uint32_t twice = cpu.add_service_trap("Twice", 8, [&] {
    calls.push_back("Twice");
    cpu.set_reg(UC_X86_REG_EAX, 2 * cpu.stack_arg(0) + cpu.stack_arg(1));
  });
  const std::uint32_t notify = cpu.add_service_trap("Notify", 0, [&] {
    calls.push_back("Notify " + std::to_string(cpu.stack_arg(0)));
    cpu.set_reg(UC_X86_REG_EAX, 7);
  });
  // mov eax, 1; ret: the routine the deferred work runs while the caller is suspended
  const std::uint32_t inner = rig.base + 0x700;
  std::memcpy(rig.page + 0x700, Code{0xB8, 1, 0, 0, 0, 0xC3}.data(), 6);
  const std::uint32_t later = cpu.add_service_trap("Later", 4, [&] {
    if (std::count(calls.begin(), calls.end(), "Later")) return cpu.fault("Later ran again");
    calls.push_back("Later");
    const std::uint32_t argument = cpu.stack_arg(0);
    cpu.defer([&cpu, inner, argument] { return cpu.call("inner", inner, {}) + argument; });
  });
  const std::uint32_t refuse = cpu.add_service_trap("Refuse", 4, [&] { cpu.fault("Refuse: a bad argument"); });
  auto call = [](std::uint32_t at) { return Code{0xBE} + CpuRig::le(at) + Code{0xFF, 0xD6}; };  // mov esi, at; call esi

  const Code code = Code{0x6A, 0x05, 0x6A, 0x03} + call(twice) + Code{0x89, 0xC3}  // Twice(3, 5); ebx = eax
                    + Code{0x6A, 0x09} + call(notify) + Code{0x83, 0xC4, 0x04}     // Notify(9); add esp, 4
                    + Code{0x01, 0xC3}                                             // ebx += eax
                    + Code{0x6A, 0x14} + call(later) + Code{0x01, 0xD8, 0xC3};     // Later(20); eax += ebx; ret
  EXPECT_EQ(rig.run(code), 11u + 7u + 21u) << "each result in EAX, and the stack as the routine left it";
  EXPECT_EQ(calls, (std::vector<std::string>{"Twice", "Notify 9", "Later"}));

  const Code refused = Code{0x6A, 0x01} + call(refuse) + Code{0xC3};
  const std::uint32_t returns_to = rig.base + rig.next + static_cast<std::uint32_t>(refused.size()) - 1;
  const std::string message = rig.fault(refused);
  EXPECT_NE(message.find("Refuse: a bad argument called from " + fmt_address(returns_to)), std::string::npos) << message;
  EXPECT_NE(message.find("in routine"), std::string::npos) << message;
}
