// The driver installed the way Windows 95/98 leave it: the project's own WRP2718.INF read and
// installed for the card's hardware ID, options typed in Device Manager stored in the adapter's
// hardware key, and the port layer taking the option string from the software key first. A value
// in the software key, even an empty one, hides what the user typed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "driver/miniport/adapter.h"
#include "sim/host/inf_file.h"
#include "sim/machine/machine.h"
#include "sim/machine/tuned_pc.h"
#include "support/clean_run.h"
#include "support/machine_parts.h"

namespace {

constexpr const char* kHardwareId = "PCMCIA\\RVQ-WRP2718";
constexpr const char* kHardwareKey = "Enum\\PCMCIA\\RVQ-WRP2718\\1";
constexpr const char* kInfFile = WRP_SOURCE_DIR "/platform/win9x/WRP2718.INF";
// The line an earlier WRP2718.INF had in its AddReg section.
constexpr const char* kOldLine = "HKR,,AdapterSettings,,\"\"\n";

enum class Inf { Shipped, WithOldLine };

struct InstallCase {
  const char* name;
  Inf inf;
  std::optional<std::string> typed;    // what the user typed in Device Manager's Adapter settings
  std::optional<std::string> options;  // the option string CardFindAdapter received (nullopt: null)
  bool polled;                         // the driver runs without the card's interrupt
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

sim::InfFile ReadInf(Inf which) {
  std::ifstream in(kInfFile, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (which == Inf::WithOldLine) {
    const std::string after = "HKR,,DontLoadIfConflict,,\"Y\"\n";
    const auto at = text.find(after);
    EXPECT_NE(at, std::string::npos) << "the AddReg section changed";
    if (at != std::string::npos) text.insert(at + after.size(), kOldLine);
  }
  return sim::InfFile::parse(text, "WRP2718.INF");
}

class Install : public testing::TestWithParam<InstallCase> {};

TEST_P(Install, OptionsReachTheDriverByThePortLayersLookup) {
  const InstallCase& c = GetParam();
  sim::MachineConfig config = sim::tuned_pc();
  config.adapters[0].hardware_key = kHardwareKey;
  config.host.registry = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\RVQ\\WRP2718]\n\"Flags\"=dword:00000044\n";
  sim::Machine m(config);
  const sim::InfInstalled installed = sim::install_inf(m.host.registry, ReadInf(c.inf), kHardwareId, kHardwareKey);
  if (c.typed) m.host.registry.set(sim::kRegLocalMachine, kHardwareKey, "AdapterSettings", sim::RegistryValue::string(*c.typed));
  m.insert(test::StampedDrive(m.platform.clock, 64));
  auto guard = m.install();
  m.load_driver();

  EXPECT_EQ(installed.software_key, std::string(sim::kClassBranch) + "\\SCSIAdapter\\0000");
  ASSERT_EQ(m.port_driver.adapter_count(), 1u);
  ASSERT_TRUE(m.adapter().found());
  EXPECT_EQ(m.adapter().options_after(), c.options);
  const auto& ext = *m.adapter().extension_as<AdapterExtension>();
  EXPECT_EQ(ext.NoInterrupt, c.polled ? 1 : 0);
  EXPECT_EQ(m.adapter().port_config().BusInterruptLevel, c.polled ? 0u : 11u);

  // A read runs to its end either way; without the interrupt, on the poll timer.
  auto read = sim::Request::scsi({0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0}, sim::DataDirection::In, 2048);
  m.adapter().submit(*read);
  ASSERT_TRUE(m.port_driver.run_until_complete(*read, 30 * sim::kSecond));
  EXPECT_EQ(read->status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(!m.port_driver.notifications_of(RequestTimerCall).empty(), c.polled);
  test::ExpectCleanRun(m);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Install,
    testing::Values(InstallCase{"InfAlone", Inf::Shipped, std::nullopt, std::nullopt, false},
                    InstallCase{"NointTyped", Inf::Shipped, "noint", "noint", true},
                    InstallCase{"UpperCaseTyped", Inf::Shipped, "NoInt PIO16", "noint pio16", true},
                    InstallCase{"OldInfAlone", Inf::WithOldLine, std::nullopt, "", false},
                    InstallCase{"OldInfLosesTheTypedNoint", Inf::WithOldLine, "noint", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
