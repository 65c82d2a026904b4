/*
 * Judges a driver image in two ways: from its parsed PE headers and tables, and from its machine
 * code as an external objdump lists it. read_image produces the parsed view, and check_image
 * passes it through the checks in turn; each appends to one shared CheckResult, so a fault in one
 * does not keep the next from running. The symbol checks read a separate symbols image when the
 * settings give one, after it has been compared with the shipped image. The code check lists the
 * file at path but takes section bounds and service identifiers from the parsed image, so both
 * must be the same file.
 */
#include "image_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

// POSIX leaves this declaration to the program; run passes it on so that the child inherits the
// environment.
extern char** environ;

namespace wrpimage {
namespace {

constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::uint16_t kSubsystemNative = 1;
constexpr std::uint16_t kRelocsStripped = 0x0001;

// The port-driver services the driver may import, by their exported (plain) names.
const std::set<std::string> kPortServices = {
    "ScsiPortInitialize",           "ScsiPortConvertUlongToPhysicalAddress",
    "ScsiPortGetDeviceBase",        "ScsiPortFreeDeviceBase",
    "ScsiPortReadPortUchar",        "ScsiPortWritePortUchar",
    "ScsiPortReadPortUshort",       "ScsiPortReadPortBufferUshort",
    "ScsiPortWritePortBufferUshort", "ScsiPortReadPortBufferUlong",
    "ScsiPortWritePortBufferUlong", "ScsiPortReadRegisterBufferUchar",
    "ScsiPortMoveMemory",           "ScsiPortStallExecution",
    "ScsiPortNotification",         "ScsiPortCompleteRequest",
    "ScsiPortLogError",
};

// The host services reached by the service-call trap (device << 16 | service).
const std::set<std::uint32_t> kTrapServices = {
    0x0001806C, 0x00018148, 0x0001814A, 0x00018149, 0x0001814C, 0x00018151, 0x00018152,  // VMM
    0x0001003F,                                                                          // Get_System_Time
    0x0033803B,                                                                          // CONFIGMG
    0x097C0001,                                                                          // Card Services
};

// Sections that need a runtime to be of use: unwind tables, constructors, thread-local data.
const std::set<std::string> kRuntimeSections = {".eh_fram", ".eh_frame", ".ctors", ".dtors", ".init_ar",
                                                ".fini_ar", ".tls", ".pdata", ".xdata"};

// Serves both the messages and objdump's address options; the 0x prefix makes objdump read the
// digits as hexadecimal.
std::string hex(std::uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// The cast to unsigned char matters: std::toupper is undefined for the negative values a plain
// char may hold.
std::string to_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs a program with an argument vector (never through a shell: a file name is only ever an
// argument) and returns its standard output and error; sets ok to whether it exited with 0.
std::string run(const std::vector<std::string>& argv, bool& ok) {
  std::string out;
  ok = false;
  int pipe_fds[2];
  // With O_CLOEXEC both original pipe ends close in the child at exec; the copies that adddup2
  // makes as its standard output and error do not carry the flag and stay open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  // The pointers borrow the strings in argv, which must outlive the spawn; the null pointer ends
  // the vector as exec requires.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's own write end has to be closed before the read loop: while it is open, read never
  // reports end of file and the loop would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawnp returns the error number instead of setting errno. There is no child to wait for
  // here, so the reason becomes the output and ok stays false.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return argv[0] + ": " + std::strerror(spawned) + "\n";
  }
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    // A signal may interrupt the read without ending the stream, so only EINTR is retried; end of
    // file or another error ends the loop and keeps what has arrived.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // The wait comes after the pipe is drained, since a child with more output than the pipe holds
  // would block on writing and never exit.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and counts as a failure.
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// objdump's listing of [start, stop) as instructions.
std::vector<Instruction> disassemble(const CheckSettings& settings, const std::string& path, std::uint32_t start,
                                     std::uint32_t stop, bool& ok) {
  // Without the raw bytes, an instruction line holds just the address and the text, which is what
  // the pattern below splits.
  const std::string listing = run({settings.objdump, "-d", "--no-show-raw-insn", "--start-address=" + hex(start),
                                   "--stop-address=" + hex(stop), path},
                                  ok);
  std::vector<Instruction> out;
  // A line such as "  401000: push %ebp" gives 0x401000 and "push %ebp". Section headings, labels
  // like "00401000 <name>:" and error output have no colon straight after leading hex digits and
  // are passed over.
  static const std::regex line(R"(^\s*([0-9a-f]+):\s+(.*\S)\s*$)");
  std::istringstream in(listing);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    out.push_back(Instruction{static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16)), m[2].str()});
  }
  return out;
}

void check_headers(const Image& image, CheckResult& result) {
  if (image.pe.machine() != kMachineI386) result.faults.push_back("machine is " + hex(image.pe.machine()) + ", not i386");
  if (image.pe.subsystem() != kSubsystemNative) {
    result.faults.push_back("subsystem is " + std::to_string(image.pe.subsystem()) + ", not native (1)");
  }
  for (const sim::PeSection& s : image.pe.sections()) {
    // PE section headers hold eight characters of a name, so the set has cut forms such as
    // ".eh_fram" beside the full ones.
    if (kRuntimeSections.count(s.name)) result.faults.push_back("section " + s.name + " needs a runtime the host does not have");
  }
}

// What the shipped file must not carry: a symbol table, the compiler's identification, a time
// stamp (two builds of one commit would differ), or data the loader would have to zero.
void check_clean(const Image& image, CheckResult& result) {
  // Either sign is enough: a table offset in the header, or symbols that were actually parsed.
  if (image.pe.symbol_table() != 0 || !image.symbols.empty())
    result.faults.push_back("COFF symbol table in the shipped file (" + std::to_string(image.symbols.size()) +
                            " symbols): strip it at link and keep it in a file beside the image");
  static const std::string kIdent = "GCC: (";
  // Searches the whole file, headers and gaps included, and reports the first match only.
  const auto ident = std::search(image.pe.bytes().begin(), image.pe.bytes().end(), kIdent.begin(), kIdent.end());
  if (ident != image.pe.bytes().end())
    result.faults.push_back("compiler identification string at file offset " + hex(static_cast<std::uint32_t>(ident - image.pe.bytes().begin())) +
                            ": compile with -fno-ident");
  if (image.pe.time_stamp() != 0)
    result.faults.push_back("time stamp " + hex(image.pe.time_stamp()) + " in the file header: two builds of one commit differ");
  for (const sim::PeSection& s : image.pe.sections()) {
    // An uninitialized section counts in full. Otherwise the part of the virtual size past the
    // file data counts: 0x1200 virtual with 0x1000 raw leaves 0x200. Comparing first keeps the
    // unsigned subtraction from wrapping when the raw size is the larger.
    const std::uint32_t unfilled = s.uninitialized() ? s.virtual_size : s.virtual_size > s.raw_size ? s.virtual_size - s.raw_size : 0;
    if (unfilled)
      result.faults.push_back("section " + s.name + ": " + std::to_string(unfilled) +
                              " bytes without file data, which only a loader that zero-fills would clear");
  }
}

// The symbols file must be the same link as the image: same entry and the same sections with the
// same data.
void check_symbols_match(const Image& image, const Image& symbols, CheckResult& result) {
  // Equal section counts are established first, so the loop may index both lists with i; it stops
  // at the first difference.
  bool same = symbols.pe.entry_rva() == image.pe.entry_rva() && symbols.pe.sections().size() == image.pe.sections().size();
  for (std::size_t i = 0; same && i < image.pe.sections().size(); ++i) {
    const sim::PeSection& a = image.pe.sections()[i];
    const sim::PeSection& b = symbols.pe.sections()[i];
    // The sizes are compared before the data, so one length bounds both ranges. Each file uses its
    // own raw_offset, so the data may lie at different places in the two files.
    same = a.name == b.name && a.rva == b.rva && a.virtual_size == b.virtual_size &&
           a.raw_size == b.raw_size &&
           std::equal(image.pe.bytes().begin() + a.raw_offset, image.pe.bytes().begin() + a.raw_offset + a.raw_size,
                      symbols.pe.bytes().begin() + b.raw_offset);
  }
  if (!same) result.faults.push_back("the symbols file is not the same link as the image");
}

void check_imports(const Image& image, CheckResult& result) {
  const std::vector<std::string>& modules = image.pe.modules();
  for (const std::string& module : modules) {
    const bool listed = std::any_of(image.pe.imports().begin(), image.pe.imports().end(),
                                    [&](const sim::PeImport& imp) { return imp.module == module; });
    // Catches a module that is named without any function imported from it; the loop below goes by
    // function and would not see it.
    if (!listed && to_upper(module) != "SCSIPORT.SYS")
      result.faults.push_back("imports from " + module + ": the only import allowed is SCSIPORT.SYS");
  }
  for (const sim::PeImport& imp : image.pe.imports()) {
    if (to_upper(imp.module) != "SCSIPORT.SYS") {
      result.faults.push_back("imports " + (imp.by_ordinal ? "ordinal " + std::to_string(imp.ordinal) : imp.name) +
                              " from " + imp.module + ": the only import allowed is SCSIPORT.SYS");
    } else if (imp.by_ordinal) {
      // An ordinal carries no name to look up in kPortServices, so it is refused outright.
      result.faults.push_back("imports ordinal " + std::to_string(imp.ordinal) + " from SCSIPORT.SYS: imports go by name");
    } else if (!kPortServices.count(imp.name)) {
      result.faults.push_back("imports " + imp.name + " from SCSIPORT.SYS: not one of the driver's port services");
    }
  }
  if (image.pe.imports().empty()) result.faults.push_back("imports nothing: SCSIPORT.SYS is missing");
  result.notes.push_back(std::to_string(image.pe.imports().size()) + " imports from " + std::to_string(modules.size()) +
                         " module(s)");
}

void check_relocations(const Image& image, CheckResult& result) {
  // The flag and the table are tested independently, so one image can earn a fault for each.
  if (image.pe.file_characteristics() & kRelocsStripped) result.faults.push_back("relocations stripped (file flag set)");
  if (!image.pe.relocation_directory().present()) {
    result.faults.push_back("no base relocation table: the loader cannot place the image");
  } else if (image.pe.relocations().empty()) {
    result.faults.push_back("the base relocation table holds no fixups");
  }
  result.notes.push_back(std::to_string(image.pe.relocations().size()) + " relocations");
}

// Names the linker's own script and PE support define for sections this image does not have
// (__data_start__, ___crt_xi_start__, ___tls_end__, the frame registration hooks). The symbol
// table lists them as undefined; no object of the driver refers to them.
bool linker_defined(const std::string& name) {
  // These two do not end in "__", so the pattern below would miss them.
  if (name == "___register_frame_info" || name == "___deregister_frame_info") return true;
  // Accepts names that both begin and end with "__": "__data_start__" passes, "__chkstk" does not.
  // The length test keeps the two ends from overlapping and demands something between them.
  return name.size() > 4 && name.rfind("__", 0) == 0 && name.compare(name.size() - 2, 2, "__") == 0;
}

void check_symbols(const Image& image, const CheckSettings& settings, CheckResult& result) {
  bool entry_found = false;
  for (const sim::CoffSymbol& s : image.symbols) {
    // Section 0 marks a symbol the file does not define. With a nonzero value it is a COFF common
    // symbol whose value is its size, hence the test for 0.
    if (s.section == 0 && s.storage_class == 2 /* external */ && s.value == 0 && !linker_defined(s.name)) {
      result.faults.push_back("undefined symbol " + s.name);
    }
    if (s.name != settings.entry_symbol || s.section <= 0) continue;
    // COFF section numbers count from 1; zero and the negative special values were skipped above.
    // An index past the section list is skipped too, and the entry is then reported as not found.
    const auto index = static_cast<std::size_t>(s.section - 1);
    if (index >= image.pe.sections().size()) continue;
    entry_found = true;
    // A symbol's value is its offset in its section: a section at 0x1000 and a value of 0x40 give
    // 0x1040.
    const std::uint32_t rva = image.pe.sections()[index].rva + s.value;
    if (rva != image.pe.entry_rva()) {
      result.faults.push_back("entry point is " + hex(image.pe.entry_rva()) + ", not DriverEntry (" + hex(rva) + ")");
    }
  }
  if (image.symbols.empty()) result.faults.push_back("no symbol table: symbols and entry cannot be checked");
  else if (!entry_found) result.faults.push_back("no symbol " + settings.entry_symbol + ": the entry is not DriverEntry");
}

// Lists every code section; a service-call trap's identifier is data inside the code, so the
// listing starts again after it and the identifier is checked against the known services.
void check_code(const std::string& path, const Image& image, const CheckSettings& settings, CheckResult& result) {
  std::size_t instructions = 0;
  std::size_t traps = 0;
  for (const sim::PeSection& s : image.pe.sections()) {
    if (!s.executable()) continue;
    const std::uint32_t start = image.pe.image_base() + s.rva;
    // Bytes past the virtual size are file padding, and bytes past the raw size are not in the
    // file, so the smaller bounds the code.
    const std::uint32_t stop = start + std::min(s.virtual_size, s.raw_size);
    std::uint32_t at = start;
    while (at < stop) {
      bool ok = false;
      const std::vector<Instruction> listing = disassemble(settings, path, at, stop, ok);
      if (!ok) {
        result.faults.push_back("objdump could not list " + s.name);
        return;
      }
      // Stays at stop when the listing holds no trap, which ends the loop for this section.
      std::uint32_t resume = stop;
      for (const Instruction& insn : listing) {
        ++instructions;
        const std::string why = post_486_reason(insn.text);
        if (!why.empty()) result.faults.push_back(hex(insn.address) + " " + insn.text + ": " + why);
        if (insn.text.rfind("int ", 0) != 0 || insn.text.find("$0x20") == std::string::npos) continue;
        ++traps;
        // The trap instruction takes two bytes and its four-byte identifier follows; subtracting
        // the image base turns the listed address into an RVA.
        const auto id = image.pe.file_data(insn.address - image.pe.image_base() + 2, 4);
        // The identifier is little-endian: bytes 3F 00 01 00 give 0x0001003F. If the file has no
        // data there the value is 0, which is not in the set and so is reported.
        const std::uint32_t service =
            id ? static_cast<std::uint32_t>((*id)[0] | (*id)[1] << 8 | (*id)[2] << 16 | static_cast<std::uint32_t>((*id)[3]) << 24) : 0;
        if (!kTrapServices.count(service)) result.faults.push_back(hex(insn.address) + " calls unknown host service " + hex(service));
        if (!s.writable()) result.faults.push_back(hex(insn.address) + " service call in read-only " + s.name + ": the host patches it in place");
        // Two bytes of instruction and four of identifier: a trap at 0x10010 resumes the listing
        // at 0x10016. The rest of this listing is dropped because it decoded the identifier as
        // code, and so no instruction is counted twice.
        resume = insn.address + 6;
        break;
      }
      at = resume;
    }
  }
  result.notes.push_back(std::to_string(instructions) + " instructions, " + std::to_string(traps) + " host service calls");
}

}  // namespace

std::string post_486_reason(const std::string& text) {
  std::istringstream in(text);
  std::string mnemonic;
  in >> mnemonic;
  // objdump prints prefixes as words of their own, so "lock cmpxchg8b (%esi)" is judged by
  // cmpxchg8b. A prefix standing alone gives no reason.
  while (mnemonic == "lock" || mnemonic == "rep" || mnemonic == "repz" || mnemonic == "repnz" || mnemonic == "data16" ||
         mnemonic == "addr16" || mnemonic == "cs" || mnemonic == "ds" || mnemonic == "es" || mnemonic == "ss") {
    if (!(in >> mnemonic)) return "";
  }
  if (mnemonic.rfind("cmov", 0) == 0 || mnemonic.rfind("fcmov", 0) == 0) return "conditional move (Pentium Pro and later)";
  static const std::set<std::string> p6 = {"fcomi", "fcomip", "fucomi", "fucomip", "ud2", "rdpmc", "sysenter", "sysexit",
                                           "endbr32", "fxsave", "fxrstor", "nopw", "nopl"};
  // Matched whole, so the long forms nopw and nopl are refused while a plain nop passes.
  if (p6.count(mnemonic)) return "Pentium Pro and later";
  static const std::set<std::string> pentium = {"cpuid", "rdtsc", "rdmsr", "wrmsr", "cmpxchg8b", "rsm"};
  if (pentium.count(mnemonic)) return "not on a 486";
  if (mnemonic.rfind("prefetch", 0) == 0 || mnemonic.find("fence") != std::string::npos || mnemonic == "movnti" ||
      mnemonic == "popcnt" || mnemonic == "lzcnt" || mnemonic == "tzcnt" || mnemonic == "movbe") {
    return "later extension";
  }
  // Catches instructions by operand when their mnemonic is in none of the lists. "%mm" does not
  // occur inside "%xmm0", so each register family needs its own search.
  if (text.find("%mm") != std::string::npos || text.find("%xmm") != std::string::npos || text.find("%ymm") != std::string::npos) {
    return "MMX/SSE register";
  }
  return "";
}

Image read_image(const std::string& path) {
  sim::PeFile pe(sim::PeFile::read_file(path), path);
  // The symbols are taken out before pe is moved into the result; afterwards pe must not be read.
  std::vector<sim::CoffSymbol> symbols = pe.symbols();
  return Image{std::move(pe), std::move(symbols)};
}

CheckResult check_image(const std::string& path, const Image& image, const CheckSettings& settings) {
  CheckResult result;
  check_headers(image, result);
  check_imports(image, result);
  check_relocations(image, result);
  check_clean(image, result);
  if (settings.symbols) check_symbols_match(image, *settings.symbols, result);
  // A result without faults needs settings.symbols: check_clean refuses an image that carries its
  // own table, and check_symbols refuses one without any.
  check_symbols(settings.symbols ? *settings.symbols : image, settings, result);
  check_code(path, image, settings, result);
  return result;
}

}  // namespace wrpimage
