// Host services and controllers read from a JSON machine description, and the driver locating
// the controller on the machine so described.
#include <gtest/gtest.h>

#include <stdexcept>

#include "driver/controller/controller.h"
#include "sim/host/host_json.h"
#include "sim/platform/platform.h"

namespace {

// Turns one JSON machine description into simulator configurations and runs the driver's
// controller search against the result. The first test checks parsed values, then builds the
// platform, host and controller, and lets the driver fill its controller table before it looks for
// the card's socket. The second test feeds in descriptions with a single mistake each and expects
// an exception, in most cases one whose message names the field.
constexpr const char* kDescription = R"({
  "host": {
    "registry": [
      "REGEDIT4",
      "",
      "[HKEY_LOCAL_MACHINE\\Enum\\PCMCIA\\PCIC\\0000]",
      "\"Class\"=\"PCMCIA\"",
      "",
      "[HKEY_DYN_DATA\\Config Manager\\Enum\\C29A1000]",
      "\"HardWareKey\"=\"PCMCIA\\\\PCIC\\\\0000\"",
      "\"Allocation\"=hex:00,00,00,00,00,00,00,00,10,00,00,00,02,00,00,00,00,00,00,00,e0,03,00,00,00,00,00,00"
    ],
    "devnodes": [{"devnode": "0x1234", "memory": [{"base": "0xD0000"}]}],
    "refuse_mapping": ["0xD9000"],
    "socket_services": {"entry_point": "0xC0001000",
                        "adapters": [{"reported_windows": 0, "windows": [{"base": "0xD0000", "speed": 3,
                                      "accepted_speeds": [1, 3], "set_window_fails": 23}]}]}
  },
  "controllers": [{"index_port": "0x3E0", "cirrus": true,
                   "socket": [{}, {"io": [{}, {"enabled": true, "start": "0x320", "end": "0x32F"}],
                               "timing0": "0x030201", "registers": {"0x07": "0x88"}}]}],
  "mapped_controllers": [{"physical": "0xD8000", "identification_byte": "0x41"}]
})";

TEST(HostJson, ADescribedMachineLetsTheDriverLocateItsController) {
  const auto j = nlohmann::json::parse(kDescription);
  const auto host_config = j.at("host").get<sim::HostConfig>();
  const auto pcic_config = j.at("controllers").at(0).get<sim::PcicConfig>();
  const auto mapped_config = j.at("mapped_controllers").at(0).get<sim::MappedControllerConfig>();

  ASSERT_EQ(host_config.devnodes.size(), 1u);
  EXPECT_EQ(host_config.devnodes[0].devnode, 0x1234u);
  // The description gives this range only a base, so the size must come from the configuration's
  // default.
  EXPECT_EQ(host_config.devnodes[0].memory[0].size, 0x1000u);  // default kept
  EXPECT_EQ(host_config.refuse_mapping, std::vector<std::uint32_t>{0xD9000});
  const sim::SocketWindowConfig& w = host_config.socket_services.adapters.at(0).windows.at(0);
  EXPECT_EQ(host_config.socket_services.adapters[0].reported_windows, 0);
  EXPECT_EQ(w.speed, 3);
  EXPECT_EQ(w.accepted_speeds, (std::vector<std::uint8_t>{1, 3}));
  EXPECT_EQ(w.set_window_fails, 23);
  EXPECT_EQ(mapped_config.identification_byte, 0x41);

  sim::Platform platform;
  // Each guard is declared after the object it refers to, so it is destroyed first.
  sim::PlatformGuard pg{platform};
  sim::Host host{host_config};
  sim::HostGuard hg{host};
  sim::Pcic82365 pcic{pcic_config};
  pcic.attach(platform.io);
  // Timing and register values were described for the second socket only, hence index 1.
  EXPECT_EQ(pcic.socket(1).timing(0), 0x030201u);
  EXPECT_EQ(pcic.socket(1).reg(0x07), 0x88);

  AdapterExtension ext{};
  // Lies in the enabled I/O window 0x320 to 0x32F of the second socket, which is why CardSocket
  // must come out as 1.
  ext.CommandBlock = 0x320;
  // LocateController gets only the extension, so the table inside it has to be filled beforehand.
  ASSERT_TRUE(BuildControllerTable(&ext.ControllerTable, kControllerSlots, ext.CommandBlock));
  // One entry is expected: the mapped controller of the description is parsed but never attached
  // to this platform.
  ASSERT_EQ(ext.ControllerTable.Count, 1u);
  EXPECT_EQ(ext.ControllerTable.Slot[0].Base, 0x3E0u);
  ASSERT_EQ(LocateController(&ext, 0x04), kControllerDone);
  EXPECT_EQ(ext.CardSocket, 1);
  // An exact comparison, so any further flag would fail as well.
  EXPECT_EQ(ext.CheckFlags, kCheckIoWait | kCheckCirrusTiming);
}

TEST(HostJson, MistakesAreRefusedWithTheirField) {
  struct Case {
    const char* json;
    // Text that the exception message must contain, such as window.speed for a speed of 256, one
    // more than a byte can hold.
    const char* field;
  };
  const Case cases[] = {
      {R"({"devnodes": [{"devnode": 1, "memroy": []}]})", "memroy"},
      {R"({"refuse_mapping": ["0xZZ"]})", "refuse_mapping"},
      {R"({"socket_services": {"adapters": [{"windows": [{"speed": 256}]}]}})", "window.speed"},
      {R"({"socket_services": {"present": "yes"}})", "present"},
      {R"({"socket_services": {"adapters": [{"windows": [{"base": -1}]}]}})", "window.base"},
  };
  for (const Case& c : cases) {
    try {
      (void)nlohmann::json::parse(c.json).get<sim::HostConfig>();
      // Reached only when the conversion returned without throwing.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::invalid_argument& e) {
      // Only invalid_argument is caught, so the JSON library's own type error for a value like
      // "yes" would escape and fail the test.
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
  // Three sockets are refused, whereas the description above passes with two.
  EXPECT_THROW((void)nlohmann::json::parse(R"({"socket": [{}, {}, {}]})").get<sim::PcicConfig>(), std::invalid_argument);
  // Register number 0x40 is refused, while 0x07 was accepted above.
  EXPECT_THROW((void)nlohmann::json::parse(R"({"registers": {"0x40": 1}})").get<sim::ExcaSocketConfig>(),
               std::invalid_argument);
}

}  // namespace
