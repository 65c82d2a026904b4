// A setup information file (.INF) of Windows 95/98, and what the installer of Windows leaves in
// the registry when it installs a device from one: the simulated PC's side of the driver's
// installation. The format is INI-like: [sections], lines of "key = field, field, ..." or of bare
// fields, ';' comments, "quoted" fields and %name% replaced from [Strings]; names compare without
// regard to letter case. A file the reader cannot take is refused with its name and line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/host/registry.h"

namespace sim {

class InfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InfLine {
  std::string key;                  // empty when the line has no '='
  bool keyed = false;               // the line has a key and '='
  std::vector<std::string> fields;  // quotes removed, %strings% replaced
  unsigned number = 0;              // line number in the file, from 1
};

struct InfSection {
  std::string name;
  std::vector<InfLine> lines;
  unsigned number = 0;  // line of the [name] header
};

class InfFile {
 public:
  // Throws InfError "file:line: what" on text it cannot read.
  static InfFile parse(std::string_view text, std::string file_name);
  static InfFile read_file(const std::string& path);

  const std::string& file() const { return file_; }
  const InfSection* find(std::string_view section) const;
  // The section a line at referred_at names; refused with that line when the file lacks it.
  const InfSection& required(std::string_view section, unsigned referred_at) const;
  // The lines of a section that holds only "key = value" lines; refuses a line without '='.
  const std::vector<InfLine>& keyed(const InfSection& section) const;
  // The first field of key in a keyed section, or nullptr.
  const InfLine* entry(const InfSection& section, std::string_view key) const;
  [[noreturn]] void refuse(unsigned line, const std::string& what) const;

 private:
  std::string file_;
  std::vector<InfSection> sections_;
};

// What the installer made of one device.
struct InfInstalled {
  std::string install_section;     // the models line's install section
  std::string software_key;        // under HKEY_LOCAL_MACHINE: System\CurrentControlSet\Services\Class\<Class>\NNNN
  std::vector<std::string> files;  // the files its CopyFiles sections copy
};

// Installs the device whose hardware ID is hardware_id (the PC Card enumerator's name, e.g.
// "PCMCIA\RVQ-WRP2718") from inf, as the installer of Windows 95/98 does: the driver's software
// key under ...\Services\Class\<Class> gets the next free four-digit number and every HKR line
// of the install section's AddReg sections; the device's hardware key (hardware_key, below
// HKEY_LOCAL_MACHINE, e.g. "Enum\PCMCIA\RVQ-WRP2718\1") gets Class, HardwareID, DeviceDesc and
// Driver, the software key's name below the class branch. Every section the install names must
// exist and every file it copies must be listed in [SourceDisksFiles]; else InfError.
InfInstalled install_inf(Registry& registry, const InfFile& inf, std::string_view hardware_id,
                         std::string_view hardware_key);

constexpr const char* kClassBranch = "System\\CurrentControlSet\\Services\\Class";

}  // namespace sim
