// The test host's processor set-up and trap dispatch.
#include "cpu.h"

#include "runtime.h"

extern "C" {
void trap_dispatch(qhost::TrapFrame* frame);
u32 enter_user(u32 eip, u32 esp);
[[noreturn]] void leave_user(u32 result);
extern u8 tss[];
extern u8 tss_end[];
// The entry numbers are decimal: 32 is int 20h, 48 and 49 are int 30h and 31h, and 94 is vector
// 0x5E, IRQ 14.
#define TRAP(n) void trap_entry_##n();
TRAP(0) TRAP(1) TRAP(2) TRAP(3) TRAP(4) TRAP(5) TRAP(6) TRAP(7) TRAP(8) TRAP(9) TRAP(10) TRAP(11)
TRAP(12) TRAP(13) TRAP(14) TRAP(16) TRAP(17) TRAP(18) TRAP(19) TRAP(32) TRAP(48) TRAP(49) TRAP(94) TRAP(255)
#undef TRAP
}

namespace qhost {

ImagePlace image_place;
bool native_mode = false;
ProbeLog probe_log;
void (*on_service_call)(TrapFrame&) = nullptr;
void (*on_port_service)(TrapFrame&) = nullptr;

namespace {

constexpr u32 kPageTables = 32;  // 128 MB of linear space
// CR3 and the directory entries hold only page-aligned physical addresses, hence the alignment;
// the identity mapping lets the linear addresses be used as they are.
alignas(4096) u32 page_directory[1024];
alignas(4096) u32 page_tables[kPageTables][1024];

struct [[gnu::packed]] Descriptor {
  u16 limit, base_low;
  u8 base_mid, access, flags_limit, base_high;
};
struct [[gnu::packed]] Gate {
  u16 offset_low, selector;
  u8 zero, type;
  u16 offset_high;
};
struct [[gnu::packed]] TablePointer {
  u16 limit;
  u32 base;
};

Descriptor gdt[6];
Gate idt[256];

// The 20-bit limit and the flags share a byte: limit 0xFFFFF with flags 0xC gives 0xCF, and as the
// limit then counts 4 KB pages the segment spans 4 GB.
Descriptor segment(u32 base, u32 limit, u8 access, u8 flags) {
  return Descriptor{static_cast<u16>(limit), static_cast<u16>(base), static_cast<u8>(base >> 16), access,
                    static_cast<u8>((flags << 4) | ((limit >> 16) & 0xF)), static_cast<u8>(base >> 24)};
}

// Type 0x8E is a present interrupt gate, which enters with interrupts off. A dpl of 3 makes it
// 0xEE and lets ring 3 use the vector with an int instruction; with 0 such an int raises a general
// protection fault instead.
void set_gate(unsigned vector, void (*entry)(), unsigned dpl) {
  const u32 a = reinterpret_cast<u32>(entry);
  idt[vector] = Gate{static_cast<u16>(a), 0x08, 0, static_cast<u8>(0x8E | (dpl << 5)), static_cast<u16>(a >> 16)};
}

// Volatile because the interrupt path sets it behind the back of the code that polls it.
volatile bool irq14_seen = false;
// The ring-3 stack pointer at the trap being served. A nested call_routine builds its stack below
// it, and after int 31h it tells where the routine left the pointer.
u32 current_trap_esp = 0;
const char* routine_stack[4];
unsigned routine_depth = 0;

StackFigure figures[12];
unsigned figure_count = 0;

// Names are compared by their text; once twelve are held, a new name is not recorded.
void record_figure(const char* name, u32 bytes) {
  for (unsigned i = 0; i < figure_count; ++i) {
    if (text_equal(figures[i].name, name)) {
      if (bytes > figures[i].deepest) figures[i].deepest = bytes;
      ++figures[i].calls;
      return;
    }
  }
  if (figure_count < 12) figures[figure_count++] = StackFigure{name, bytes, 1};
}

u32 read_cr2() {
  u32 v;
  asm volatile("mov %%cr2, %0" : "=r"(v));
  return v;
}

void init_pic() {
  // ICW1..ICW4: master at vector 0x50, slave at 0x58, cascade on IRQ 2, 8086 mode.
  outb(0x20, 0x11);
  outb(0xA0, 0x11);
  outb(0x21, 0x50);
  outb(0xA1, 0x58);
  outb(0x21, 0x04);
  outb(0xA1, 0x02);
  outb(0x21, 0x01);
  outb(0xA1, 0x01);
  outb(0x21, 0xFB);  // only the cascade
  outb(0xA1, 0xBF);  // only IRQ 14
}

// The image's own in or out (ring 3, closed by the I/O bitmap): answered as an empty slot
// answers (reads all ones, writes go nowhere), recorded, and stepped over. False: no port access.
bool emulate_port_instruction(TrapFrame& f) {
  if (!user_range_ok(f.eip, 4, false)) return false;
  const u8* p = reinterpret_cast<const u8*>(f.eip);
  unsigned length = 0;
  bool wide16 = false, rep = false;
  while (p[length] == 0x66 || p[length] == 0xF3) {
    if (p[length] == 0x66) wide16 = true;
    else rep = true;
    ++length;
  }
  const u8 op = p[length++];
  u32 port;
  // The low opcode bit separates byte from wider accesses and the 0x66 prefix narrows 4 bytes to
  // 2: 66 ED, in ax,dx, gives width 2 and length 2.
  unsigned width = (op & 1) == 0 ? 1 : (wide16 ? 2 : 4);
  const bool immediate = op >= 0xE4 && op <= 0xE7;
  if (immediate) port = p[length++];
  else if ((op >= 0xEC && op <= 0xEF) || (op >= 0x6C && op <= 0x6F)) port = f.edx & 0xFFFF;
  else return false;
  const bool is_in = op == 0xE4 || op == 0xE5 || op == 0xEC || op == 0xED || op == 0x6C || op == 0x6D;
  const bool string = op >= 0x6C && op <= 0x6F;
  const u32 all_ones = width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF;
  u32 count = string ? (rep ? f.ecx : 1) : 1;
  if (string && is_in) {
    // The host fills this buffer in ring 0, where page protection would not keep it out of its own
    // memory, so the range must pass as user memory first. On refusal the frame is still
    // unchanged.
    if (count && !user_range_ok(f.edi, count * width, true)) return false;
    memset(reinterpret_cast<void*>(f.edi), 0xFF, count * width);
    f.edi += count * width;
  } else if (string) {
    f.esi += count * width;
  } else if (is_in) {
    // A narrow read replaces only its part of EAX: 0x12345678 becomes 0x123456FF after a byte and
    // 0x1234FFFF after a word.
    f.eax = width == 4 ? all_ones : (f.eax & ~all_ones) | all_ones;
  }
  if (string && rep) f.ecx = 0;
  record_probe(port);
  // The trap left EIP at the instruction itself; without this step it would run and trap again.
  f.eip += length;
  return true;
}

const char* vector_name(u32 v) {
  switch (v) {
    case 0: return "divide error";
    case 3: return "int3";
    case 6: return "invalid opcode";
    case 8: return "double fault";
    case 12: return "stack fault";
    case 13: return "general protection";
    case 14: return "page fault";
    default: return "processor exception";
  }
}

[[noreturn]] void fault(const TrapFrame& f) {
  say("FATAL %s (vector %u, error %x) at eip %08x: ", vector_name(f.vector), f.vector, f.error, f.eip);
  say_image_address(f.eip);
  say(", in %s", running_routine());
  if (f.vector == 14) {
    const u32 a = read_cr2();
    say("; %s %08x", (f.error & 2) ? "writing" : "reading", a);
    if (a < 0x1000) say(" (a null pointer)");
    else if (a >= image_place.preferred && a < image_place.preferred + image_place.size)
      say(" (in the image's preferred range: an address the relocations did not move)");
    else if (a >= kStackBottom - 0x1000 && a < kStackBottom) say(" (the stack's guard page: the stack overflowed)");
    else if (a >= image_place.base && a < image_place.base + image_place.size) say(" (a read-only page of the image)");
  }
  if (f.from_user()) say("; esp %08x", f.user_esp);
  // EIP may itself be the bad address, so the bytes are shown only when they can be read without a
  // second fault.
  if (user_range_ok(f.eip, 8, false)) {
    say("; instruction bytes [");
    for (unsigned i = 0; i < 8; ++i) say(i ? " %02x" : "%02x", reinterpret_cast<const u8*>(f.eip)[i]);
    say("]");
  }
  say("\n");
  fatal("the image faulted");
}

}  // namespace

// Every access is counted, but a port is listed once, and only the first 16 different ports are
// kept.
void record_probe(u32 port) {
  ++probe_log.accesses;
  bool known = false;
  for (unsigned i = 0; i < probe_log.distinct; ++i) known = known || probe_log.ports[i] == port;
  if (!known && probe_log.distinct < 16) probe_log.ports[probe_log.distinct++] = port;
}

void say_image_address(u32 a) {
  if (a >= image_place.base && a < image_place.base + image_place.size)
    say("rva %x (%x in objdump -d of the file)", a - image_place.base, a - image_place.base + image_place.preferred);
  else say("outside the image");
}

const char* running_routine() { return routine_depth ? routine_stack[routine_depth - 1] : "the host"; }
u32 trap_user_esp() { return current_trap_esp; }

// The flag holds one interrupt, so several that arrive before a take are reported as one.
bool take_irq14() {
  if (!irq14_seen) return false;
  irq14_seen = false;
  return true;
}

void raise_irq14() { irq14_seen = true; }

// sti takes effect only after the instruction that follows it, so the nops open the window in
// which a pending interrupt is delivered; cli directly after sti would leave none.
void idle_with_interrupts() { asm volatile("sti; nop; nop; cli" ::: "memory"); }

const StackFigure* stack_figures(unsigned& count) {
  count = figure_count;
  return figures;
}

// Linear must lie below 128 MB, as the index is not checked. 0x01200000 selects table 4, entry
// 512. invlpg drops the translation the processor may have cached for the page.
void map_page(u32 linear, u32 access) {
  page_tables[linear >> 22][(linear >> 12) & 1023] = (linear & ~0xFFFu) | access;
  asm volatile("invlpg (%0)" ::"r"(linear) : "memory");
}

void unmap_page(u32 linear) {
  page_tables[linear >> 22][(linear >> 12) & 1023] = 0;
  // Without this a cached translation could keep the page reachable, and a stray access would not
  // fault.
  asm volatile("invlpg (%0)" ::"r"(linear) : "memory");
}

bool user_range_ok(u32 address, u32 length, bool write) {
  if (length == 0) return true;
  // The sum is taken in 64 bits so that it cannot wrap: 0xFFFFFFF0 + 0x20 stays above the 128 MB
  // limit instead of becoming 0x10.
  const u64 end = u64{address} + length;
  if (end > u64{kPageTables} << 22) return false;
  for (u32 page = address & ~0xFFFu; page < end; page += 0x1000) {
    const u32 e = page_tables[page >> 22][(page >> 12) & 1023];
    // 5 is present and user, 1 is present alone, and bit 1 of the entry allows writing. Every page
    // of the range is tested, because neighbours may be mapped differently.
    const u32 need = native_mode ? 1 : 5;
    if ((e & need) != need || (write && !(e & 2))) return false;
  }
  return true;
}

void init_cpu() {
  // Flat segments: ring-0 code and data, ring-3 code and data, and the task state.
  gdt[1] = segment(0, 0xFFFFF, 0x9A, 0xC);
  gdt[2] = segment(0, 0xFFFFF, 0x92, 0xC);
  gdt[3] = segment(0, 0xFFFFF, 0xFA, 0xC);
  gdt[4] = segment(0, 0xFFFFF, 0xF2, 0xC);
  // This limit counts bytes, not pages, so that it ends exactly at tss_end.
  gdt[5] = segment(reinterpret_cast<u32>(tss), static_cast<u32>(tss_end - tss) - 1, 0x89, 0x0);
  TablePointer g{sizeof(gdt) - 1, reinterpret_cast<u32>(gdt)};
  // lgdt does not touch the segment registers already loaded: the far jump reloads CS and the
  // moves reload the rest. 0x28 is entry 5, the task state.
  asm volatile(
      "lgdt %0\n"
      "ljmp $0x08, $1f\n"
      "1: mov $0x10, %%ax\n mov %%ax, %%ds\n mov %%ax, %%es\n mov %%ax, %%ss\n mov %%ax, %%fs\n mov %%ax, %%gs\n"
      "mov $0x28, %%ax\n ltr %%ax\n" ::"m"(g)
      : "eax", "memory");

  // Every vector first gets a common entry, so one without its own still finds a present gate.
  for (unsigned v = 0; v < 256; ++v) set_gate(v, trap_entry_255, 0);
  void (*const exceptions[])() = {trap_entry_0,  trap_entry_1,  trap_entry_2,  trap_entry_3,  trap_entry_4,
                                  trap_entry_5,  trap_entry_6,  trap_entry_7,  trap_entry_8,  trap_entry_9,
                                  trap_entry_10, trap_entry_11, trap_entry_12, trap_entry_13, trap_entry_14};
  for (unsigned v = 0; v < 15; ++v) set_gate(v, exceptions[v], 0);
  set_gate(16, trap_entry_16, 0);
  set_gate(17, trap_entry_17, 0);
  set_gate(18, trap_entry_18, 0);
  set_gate(19, trap_entry_19, 0);
  // The three software interrupts are issued in ring 3 and need dpl 3. Vector 0x5E can stay at 0,
  // since a hardware interrupt does not check it.
  set_gate(0x20, trap_entry_32, 3);
  set_gate(0x30, trap_entry_48, 3);
  set_gate(0x31, trap_entry_49, 3);
  set_gate(0x5E, trap_entry_94, 0);
  TablePointer i{sizeof(idt) - 1, reinterpret_cast<u32>(idt)};
  asm volatile("lidt %0" ::"m"(i));
  init_pic();

  // Paging: 1 MB to 16 MB for the host (supervisor), the firmware's last page for the image to
  // read; everything else is mapped by the loader and the port layer as they hand it out.
  for (u32 t = 0; t < kPageTables; ++t) page_directory[t] = reinterpret_cast<u32>(page_tables[t]) | 0x7;
  for (u32 a = 0x100000; a < kHostEnd; a += 0x1000) map_page(a, kHostWrite);
  map_page(kFirmwarePage, kUserRead);
  // CR3 must be loaded before paging goes on, and the code running here must already be mapped at
  // its own address. Write protect makes ring 0 obey read-only pages too.
  asm volatile(
      "mov %0, %%cr3\n"
      "mov %%cr0, %%eax\n or $0x80010000, %%eax\n mov %%eax, %%cr0\n"  // paging, write protect
      ::"r"(page_directory)
      : "eax", "memory");
}

namespace {
// The native build: the routine is linked into the host and called in ring 0 (stdcall).
u32 call_native(u32 address, const u32* a, unsigned count) {
  using F0 = u32(__attribute__((stdcall))*)();
  using F1 = u32(__attribute__((stdcall))*)(u32);
  using F2 = u32(__attribute__((stdcall))*)(u32, u32);
  using F3 = u32(__attribute__((stdcall))*)(u32, u32, u32);
  using F6 = u32(__attribute__((stdcall))*)(u32, u32, u32, u32, u32, u32);
  // The argument count selects the exact stdcall type, because the callee removes its arguments; a
  // count not listed ends the boot.
  switch (count) {
    case 0: return reinterpret_cast<F0>(address)();
    case 1: return reinterpret_cast<F1>(address)(a[0]);
    case 2: return reinterpret_cast<F2>(address)(a[0], a[1]);
    case 3: return reinterpret_cast<F3>(address)(a[0], a[1], a[2]);
    case 6: return reinterpret_cast<F6>(address)(a[0], a[1], a[2], a[3], a[4], a[5]);
    default: fatal("a routine of %u arguments", count);
  }
}
}  // namespace

u32 call_routine(const char* name, u32 address, const u32* arguments, unsigned count) {
  if (native_mode) {
    if (routine_depth == 4) fatal("routine calls nested too deep");
    routine_stack[routine_depth++] = name;
    const u32 result = call_native(address, arguments, count);
    --routine_depth;
    return result;
  }
  u32 esp = routine_depth ? current_trap_esp : kStackTop;
  // Arguments go on last first, as stdcall expects. With two from kStackTop they lie at 0x01104FF8
  // and 0x01104FFC, and the return address goes to 0x01104FF4.
  for (unsigned i = count; i-- > 0;) {
    esp -= 4;
    *reinterpret_cast<u32*>(esp) = arguments[i];
  }
  esp -= 4;
  *reinterpret_cast<u32*>(esp) = kStubPage;  // the return stub, int 31h
  // Paint the free stack; the lowest word changed afterwards is the routine's deepest use.
  constexpr u32 kPaint = 0xC5C5C5C5;
  for (u32 a = kStackBottom; a < esp; a += 4) *reinterpret_cast<u32*>(a) = kPaint;
  if (routine_depth == 4) fatal("routine calls nested too deep");
  routine_stack[routine_depth++] = name;
  // Traps during the run overwrite current_trap_esp, and the final int 31h leaves the routine's
  // own stack pointer in it, so that is read before the suspended trap's value is put back.
  const u32 saved_trap_esp = current_trap_esp;
  const u32 result = enter_user(address, esp);
  const u32 returned_esp = current_trap_esp;
  current_trap_esp = saved_trap_esp;
  --routine_depth;
  u32 lowest = esp;
  // Scanning up from the bottom, the first word that lost its paint marks the deepest use; if none
  // did, the figure is 0.
  for (u32 a = kStackBottom; a < esp; a += 4) {
    if (*reinterpret_cast<u32*>(a) != kPaint) {
      lowest = a;
      break;
    }
  }
  record_figure(name, esp - lowest);
  // A routine called from a service of a suspended one: its frames and its arguments are not the
  // suspended routine's, whose figure counts only its own frames.
  if (routine_depth > 0)
    for (u32 a = kStackBottom; a < esp + 4 + 4 * count; a += 4) *reinterpret_cast<u32*>(a) = kPaint;
  // A correct return pops the return address and the arguments: for two, 0x01104FF4 + 4 + 8 =
  // 0x01105000. A routine that left its arguments would end at 0x01104FF8, short by 8.
  const u32 expected = esp + 4 + 4 * count;
  if (returned_esp != expected) {
    const s32 off = static_cast<s32>(expected - returned_esp);
    fatal("%s returned with the stack pointer %s by %u bytes: the image and the port layer disagree on its "
          "calling convention (stdcall removes its %u bytes of arguments)",
          name, off > 0 ? "short" : "beyond", static_cast<u32>(off > 0 ? off : -off), 4 * count);
  }
  return result;
}

}  // namespace qhost

using namespace qhost;

void trap_dispatch(TrapFrame* frame) {
  TrapFrame& f = *frame;
  // Tested before the ring, since IRQ 14 may arrive while the host idles in ring 0. Both
  // controllers need the end of interrupt, as the slave's lines come through the master.
  if (f.vector == 0x5E) {
    irq14_seen = true;
    outb(0xA0, 0x20);
    outb(0x20, 0x20);
    return;
  }
  // This also catches faults of a native build's driver, which runs in ring 0.
  if (!f.from_user()) {
    fault(f);
  }
  // A service may call another routine, whose traps change current_trap_esp, so the value is kept
  // here and restored at the end.
  const u32 saved = current_trap_esp;
  current_trap_esp = f.user_esp;
  switch (f.vector) {
    case 0x31:
      // leave_user does not return, so control cannot run on into the next case, and the restore
      // at the end is skipped on purpose for call_routine.
      leave_user(f.eax);  // current_trap_esp holds the stack pointer the routine returned with
    case 0x20:
      if (on_service_call) on_service_call(f);
      break;
    case 0x30:
      if (on_port_service) on_port_service(f);
      break;
    case 13:
      // A port access refused by the I/O bitmap faults with error 0; if the instruction turns out
      // to be something else, the fault is reported below.
      if (f.error == 0 && emulate_port_instruction(f)) break;
      // The error code holds the vector above three flag bits, of which bit 1 means the IDT: int
      // 21h gives 0x21 * 8 + 2 = 0x10A, and shifting by 3 recovers 0x21.
      if ((f.error & 3) == 2) {  // an int through a gate ring 3 may not use
        say("FATAL an int %x the host does not serve, at eip %08x: ", f.error >> 3, f.eip);
        say_image_address(f.eip);
        fatal("in %s", running_routine());
      }
      fault(f);
    default:
      fault(f);
  }
  current_trap_esp = saved;
}
