// The bare-metal test host for WRP2718.MPD: a Multiboot kernel that loads the shipped image (the
// first module) as the Windows 95/98 loader would, runs its entry point, discovery and requests
// on QEMU's primary IDE channel, and prints one line per check. Kernel command line:
//   device=cd|disk   the device on the channel (cd: the second module is the disc's ISO)
//   options=a,b      the driver's option string, commas for blanks
//   assist=1         the card shows burst assist (bit 3 after 0x10)
//   flags=N          the tuning's registry value "Flags" before the boot (0x27: PIO16 without the
//                    port trials, 0x47: PIO32 without them; absent: the trials choose)
#include "boots.h"
#include "card.h"
#include "cpu.h"
#include "pe_loader.h"
#include "port_layer.h"
#include "runtime.h"
#include "vxd.h"

using namespace qhost;

extern "C" u8 kernel_start[], kernel_end[];  // from kernel.ld

// Linked only into the native build (the driver's sources compiled into this kernel).
extern "C" u32 __attribute__((stdcall)) DriverEntry(void* DriverObject, void* Argument2) __attribute__((weak));

namespace {

constexpr u32 kMultibootMagic = 0x2BADB002;

struct Module {
  const u8* data;
  u32 size;
};
Module modules[2];
unsigned module_count = 0;
char command_line[256];
char options[128];
char device[8];
bool assist = false;
bool have_flags = false;
u32 flags = 0;

void copy_word(const char* from, char* to, u32 capacity, bool commas_to_blanks) {
  u32 n = 0;
  for (; *from && *from != ' ' && n + 1 < capacity; ++from) to[n++] = commas_to_blanks && *from == ',' ? ' ' : *from;
  to[n] = 0;
}

void parse_command_line() {
  for (const char* p = command_line; *p; ++p) {
    if (p != command_line && p[-1] != ' ') continue;
    if (text_starts(p, "device=")) copy_word(p + 7, device, sizeof device, false);
    else if (text_starts(p, "options=")) copy_word(p + 8, options, sizeof options, true);
    else if (text_starts(p, "assist=1")) assist = true;
    else if (text_starts(p, "flags=")) have_flags = true, flags = parse_number(p + 6);
  }
}

void read_multiboot(u32 magic, u32 info) {
  if (magic != kMultibootMagic) fatal("not started by a Multiboot loader (magic %x)", magic);
  const u32* mbi = reinterpret_cast<const u32*>(info);
  if (mbi[0] & 0x4) {
    const char* c = reinterpret_cast<const char*>(mbi[4]);
    u32 n = 0;
    while (c[n] && n + 1 < sizeof command_line) {
      command_line[n] = c[n];
      ++n;
    }
    command_line[n] = 0;
  }
  if (!(mbi[0] & 0x8)) return;
  const u32* mods = reinterpret_cast<const u32*>(mbi[6]);
  for (u32 i = 0; i < mbi[5] && module_count < 2; ++i) {
    const u32 start = mods[4 * i], end = mods[4 * i + 1];
    if (start < 0x100000 || end > kHostEnd || end < start) fatal("module %u at %x-%x lies outside the host's memory", i, start, end);
    modules[module_count++] = Module{reinterpret_cast<const u8*>(start), end - start};
  }
}

void say_figures() {
  unsigned n = 0;
  const StackFigure* f = stack_figures(n);
  for (unsigned i = 0; i < n; ++i) say("stack %s %u bytes (deepest of %u calls)\n", f[i].name, f[i].deepest, f[i].calls);
}

// Ring-3 code's own in and out trap into the host, which answers as an empty slot: the same path
// the image's controller probes take. A few bytes of code in the stub page run as a routine.
void probe_self_check() {
  static const u8 code[] = {
      0x66, 0xBA, 0xE1, 0x03,  // mov dx, 0x3E1
      0xB0, 0x5A,              // mov al, 0x5A
      0xEE,                    // out dx, al
      0xEC,                    // in al, dx
      0x66, 0xED,              // in ax, dx
      0xE4, 0xE0,              // in al, 0xE0
      0xED,                    // in eax, dx
      0xC3,                    // ret
  };
  const u32 at = kStubPage + 0x800;
  map_page(kStubPage, kHostWrite);
  memcpy(reinterpret_cast<void*>(at), code, sizeof code);
  map_page(kStubPage, kUserRead);
  const u32 eax = call_routine("probe self-check", at, nullptr, 0);
  check(eax == 0xFFFFFFFF && probe_log.accesses == 5 && probe_log.distinct == 2 && probe_log.ports[0] == 0x3E1,
        "ring-3 in/out trap into the host and read as an empty slot", "eax %x, %u accesses", eax, probe_log.accesses);
  probe_log = ProbeLog{};
}

}  // namespace

extern "C" void kernel_main(u32 magic, u32 info) {
  read_multiboot(magic, info);
  say("WRP2718 test host: %s\n", command_line);
  parse_command_line();
  init_clock();
  init_cpu();
  init_port_layer();
  init_vxd_services();
  card::configure(assist);
  if (have_flags) preset_registry_number("Flags", flags);
  const bool cd = text_equal(device, "cd");
  if (!cd && !text_equal(device, "disk")) fatal("device=cd or device=disk, not \"%s\"", device);
  const bool native = DriverEntry != nullptr;
  if (module_count < (cd ? 2u : 1u) - (native ? 1u : 0u)) fatal("the image or the ISO is missing among the modules");
  const Module* disc = native ? &modules[0] : &modules[1];

  probe_self_check();

  LoadedImage image;
  if (native) {
    // The driver is part of this kernel: its routines are the kernel's, called in ring 0.
    native_mode = true;
    image = LoadedImage{reinterpret_cast<u32>(kernel_start), static_cast<u32>(kernel_end - kernel_start),
                        reinterpret_cast<u32>(&DriverEntry), reinterpret_cast<u32>(kernel_start)};
    say("native build: the driver's sources compiled into the test host\n");
  } else {
    const char* why = nullptr;
    if (!load_image(modules[0].data, modules[0].size, bind_port_service, known_service, image, why))
      fatal("REFUSED the image: %s", why);
    say("image: loaded at %x (its own base %x), %u bytes, entry rva %x\n", image.base, image.preferred, image.size,
        image.entry - image.base);
  }
  image_place = ImagePlace{image.base, image.size, image.preferred};

  Discovery discovery;
  discovery.options = options;
  bool found = false;
  const u32 status = run_driver_entry(image.entry, discovery, found);
  check(status == 0 && found, "DriverEntry: discovery finds the device", "status %x, found %u", status, found);
  if (!found) finish();
  const PORT_CONFIGURATION_INFORMATION& config = configuration();
  bool noint = false;
  for (const char* p = options; *p; ++p) noint = noint || text_starts(p, "noint");
  check(config.NumberOfBuses == 1 && config.MaximumNumberOfTargets == 1 && config.MaximumTransferLength == 0x10000,
        "the adapter described: one bus, one target, 64 KB");
  check(config.BusInterruptLevel == (noint ? 0u : 14u), "the interrupt level", "%u with options \"%s\"",
        config.BusInterruptLevel, options);
  say_registry();

  if (cd) run_cdrom_boot(disc->data, disc->size);
  else run_disk_boot();

  const u32 before = card::card_control_writes();
  check(adapter_state(false) != 0, "HwAdapterState hands the adapter back");
  check(card::card_control_writes() == before + 2, "the card released: two CardControl writes",
        "%u writes", card::card_control_writes() - before);
  check(card::violations() == 0, "every CardControl byte in its sequence, every data block in its bracket",
        "%u departures", card::violations());
  check(counters.double_completions == 0, "no request completed twice");
  check(counters.started_without_next_request == 0, "every request ended with NextRequest before the next one",
        "%u requests without it", counters.started_without_next_request);
  // The mode the driver chose (forced by the options, or measured), as it recorded it.
  bool pio32 = false, asked32 = false, asked16 = false;
  for (const char* p = registry_text("Mode"); *p; ++p) pio32 = pio32 || text_starts(p, "PIO32");
  for (const char* p = options; *p; ++p) asked32 = asked32 || text_starts(p, "pio32");
  for (const char* p = options; *p; ++p) asked16 = asked16 || text_starts(p, "pio16");
  check(asked32 ? pio32 : !asked16 || !pio32, "the mode the boot asks for", "Mode \"%s\"", registry_text("Mode"));
  check(pio32 ? card::blocks_moved(4) > 0 : card::blocks_moved(4) == 0, pio32 ? "PIO32: data moves 32 bits wide" : "data moves 16 bits wide",
        "%u 16-bit and %u 32-bit block moves", card::blocks_moved(2), card::blocks_moved(4));
  check(noint ? counters.timer_calls > 0 && counters.interrupts == 0 : counters.interrupts > 0,
        noint ? "noint: the timer routine drives the requests, no interrupt" : "the interrupt routine runs from IRQ 14",
        "%u interrupts, %u timer calls", counters.interrupts, counters.timer_calls);
  say("interrupts presented by the card after nIEN was cleared: %u\n", card::interrupts_presented());
  say("interrupts %u (claimed %u), timer calls %u, resets detected %u, errors logged %u, stalls %u (%u ms)\n",
      counters.interrupts, counters.interrupts_claimed, counters.timer_calls, counters.resets_detected,
      counters.errors_logged, counters.stall_calls, static_cast<u32>(counters.stalled_us / 1000));
  say("controller probes: %u accesses of the image's own in/out, answered as an empty slot; ports", probe_log.accesses);
  for (unsigned i = 0; i < probe_log.distinct; ++i) say(" %x", probe_log.ports[i]);
  say("\n");
  if (!native) say_figures();
  finish();
}
