// Machine descriptions: the example files load and build, every field reaches its model, bad
// descriptions are refused with the field named, and media are found next to the description.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/machine/machine_description.h"
#include "support/ata_host.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::uint8_t status_port(sim::Machine& m) {
  return static_cast<std::uint8_t>(m.platform.io.read(m.config.adapters[0].command_block.start + 7, 1));
}
void settle(sim::Machine& m) { m.platform.clock.advance(2 * sim::kSecond); }

bool builds_without_files(const sim::MediumDescription& m) {
  return m.kind == sim::MediumDescription::Kind::Generated || m.kind == sim::MediumDescription::Kind::None;
}

TEST(MachineDescription, EveryExampleLoadsAndTheCardReachesItsDevice) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(WRP_SOURCE_DIR) / "machines")) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++seen;
    sim::MachineDescription d = sim::load_machine_description(entry.path());
    EXPECT_FALSE(d.name.empty());
    if (!builds_without_files(d.device.medium)) continue;  // its medium is the user's file
    auto m = sim::build_machine(d);
    settle(*m);
    std::uint8_t expect = d.device.kind == sim::DeviceKind::None ? 0xFF : d.device.kind == sim::DeviceKind::Disk ? 0x50 : 0x00;
    EXPECT_EQ(status_port(*m), expect);
  }
  EXPECT_GE(seen, 5);
}

TEST(MachineDescription, FieldsReachTheModels) {
  json j = json::parse(R"({
    "name": "every part",
    "options": "mmio nomult",
    "card": {"power_up_delay_us": 5000, "burst_assist": true, "removed_after": 40},
    "card_window": "0xD4000",
    "firmware": [234, 91, 224, 0, 240, 48, 52, 47, 49, 53, 47, 57, 56, 0, 252, 0],
    "device": {
      "kind": "disk",
      "model": "KAYO 9", "firmware": "7.7",
      "cylinders": 100, "heads": 4, "sectors": 17,
      "removable": true, "lba": false, "max_multiple": 4,
      "identify_words": {"58": "0x0002"},
      "bad_blocks": [3, 9],
      "timing": {"access_us": 250, "per_sector_us": 12.5},
      "faults": [{"kind": "set_multiple_refused"}, {"kind": "error", "phase": "status", "command": "0x40", "error": 16, "skip": 2, "times": 1}]
    }
  })");
  sim::MachineDescription d = sim::parse_machine_description(j);
  EXPECT_EQ(d.machine.adapters[0].options, std::optional<std::string>("mmio nomult"));
  EXPECT_EQ(d.machine.card.power_up_delay, std::optional<sim::Nanos>(5 * sim::kMilli));
  EXPECT_TRUE(d.machine.card.burst_assist);
  EXPECT_EQ(d.machine.card_window, std::optional<std::uint32_t>(0xD4000));
  EXPECT_EQ(d.machine.firmware[6], 52);
  ASSERT_EQ(d.device.faults.size(), 2u);
  EXPECT_EQ(d.device.faults[1].command, std::optional<std::uint8_t>(0x40));
  EXPECT_EQ(d.device.faults[1].skip, 2u);
  EXPECT_EQ(d.device.disk.timing.per_sector, 12'500u);
  EXPECT_EQ(d.device.disk.timing.reset, sim::AtaDiskConfig::default_timing().reset);  // unnamed fields keep defaults

  auto m = sim::build_machine(d);
  auto* disk = dynamic_cast<sim::AtaDisk*>(m->device());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->identify.words[0] & 0x80, 0x80);
  EXPECT_EQ(disk->identify.words[1], 100);
  EXPECT_EQ(disk->identify.words[47] & 0xFF, 4);
  EXPECT_EQ(disk->identify.words[49] & 0x0200, 0);
  EXPECT_EQ(disk->identify.words[58], 2);
  EXPECT_EQ(disk->identify.model(), "KAYO 9");
  EXPECT_EQ(disk->faults.faults.size(), 2u);
  settle(*m);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(status_port(*m), 0x50);
  EXPECT_EQ(status_port(*m), 0xFF);  // the card is gone after 40 accesses
  EXPECT_TRUE(m->card.removed());
}

TEST(MachineDescription, NumbersInTextAreDecimalOrHexadecimal) {
  const auto geometry = [](const char* heads, const char* sectors) {
    json j = {{"device", {{"kind", "disk"}, {"cylinders", 10}, {"heads", heads}, {"sectors", sectors}}}};
    const auto d = sim::parse_machine_description(j).device.disk;
    return std::pair<unsigned, unsigned>(d.heads, d.sectors);
  };
  EXPECT_EQ(geometry("08", "036"), std::make_pair(8u, 36u));  // a leading zero is not octal
  EXPECT_EQ(geometry("0x0F", "0X3f"), std::make_pair(15u, 63u));
  for (const char* bad : {"0x", "0x-3", "0x+3", " 4", "+4", "-", "4h"}) {
    try {
      geometry(bad, "17");
      ADD_FAILURE() << bad << " was taken";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("bad number"), std::string::npos) << bad << ": " << e.what();
    }
  }
}

TEST(MachineDescription, PacketDeviceFieldsReachTheModels) {
  sim::MachineDescription d = sim::load_machine_description(fs::path(WRP_SOURCE_DIR) / "machines" / "changer.json");
  auto m = sim::build_machine(d);
  auto* drive = dynamic_cast<sim::CdromDrive*>(m->device());
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->units(), 2u);
  EXPECT_EQ(drive->medium(1)->tracks().at(0).kind, sim::CdTrackKind::Audio);
  EXPECT_EQ(drive->medium(0)->sector_count(), 4000u);

  sim::MachineDescription t = sim::load_machine_description(fs::path(WRP_SOURCE_DIR) / "machines" / "tape.json");
  EXPECT_EQ(t.device.tape.timing.positioning, 5 * sim::kSecond);
  auto tm = sim::build_machine(t);
  auto* tape = dynamic_cast<sim::TapeDrive*>(tm->device());
  ASSERT_NE(tape, nullptr);
  EXPECT_EQ(tape->records().size(), 152u);
}

TEST(MachineDescription, BadDescriptionsAreRefusedNamingTheField) {
  struct Case {
    const char* json;
    const char* names;
  };
  const Case cases[] = {
      {R"({"device": {"kind": "cdrom"}, "colour": 1})", "colour"},
      {R"({"device": {"kind": "cdrom", "cylinders": 10}})", "cylinders"},
      {R"({"device": {"kind": "floppy"}})", "kind"},
      {R"({"device": {"kind": "disk", "heads": 17}})", "heads"},
      {R"({"device": {"kind": "disk", "sectors": "0x1G"}})", "sectors"},
      {R"({"device": {"kind": "disk", "medium": {"kind": "iso", "path": "x.iso"}}})", "medium"},
      {R"({"device": {"kind": "disk", "medium": {"kind": "none"}}})", "medium"},
      {R"({"device": {"kind": "cdrom", "medium": {"kind": "iso"}}})", "path"},
      {R"({"device": {"kind": "cdrom", "faults": [{"kind": "melted"}]}})", "melted"},
      {R"({"device": {"kind": "cdrom", "faults": [{"kind": "error", "phase": "later"}]}})", "phase"},
      {R"({"device": {"kind": "cdrom", "faults": [{"phase": "data"}]}})", "kind"},
      {R"({"device": {"kind": "cdrom", "timing": {"reset_us": -1}}})", "reset_us"},
      {R"({"firmware": "EA5B"})", "firmware"},
      {R"({"device": {"kind": "disk", "identify_words": {"256": 1}}})", "256"},
      {R"({"card": {"removed_after": "many"}})", "removed_after"},
      {R"({"adapters": []})", "adapters"},
      {R"({"host": {"registri": ""}})", "host"},
      // Numbers are range-checked, the range named; a duration must not wrap the clock.
      {R"({"device": {"kind": "cdrom", "timing": {"reset_us": 1e30}}})", "reset_us: 1e+30 is out of range: expected microseconds from 0 to 3600000000"},
      {R"({"card": {"power_up_delay_us": "soon"}})", "power_up_delay_us: expected microseconds"},
      {R"({"device": {"kind": "disk", "cylinders": 65536}})", "cylinders: 65536 is out of range: expected a whole number from 1 to 65535"},
      {R"({"device": {"kind": "disk", "cylinders": 0}})", "cylinders: 0 is out of range: expected a whole number from 1 to 65535"},
      {R"({"device": {"kind": "disk", "max_multiple": 18446744073709551615}})", "max_multiple: 18446744073709551615 is out of range"},
      {R"({"device": {"kind": "disk", "capacity": 4294967296}})", "capacity: 4294967296 is out of range: expected a whole number from 0 to 268435455"},
      {R"({"device": {"kind": "disk", "heads": 2.5}})", "heads: expected a whole number from 1 to 16"},
      // Media that would hang or exhaust the tool: a huge track, a huge cartridge.
      {R"({"device": {"medium": {"tracks": [{"kind": "data", "sectors": 4294967295}]}}})", "sectors: 4294967295 is out of range: expected a whole number from 0 to 450000"},
      {R"({"device": {"medium": {"tracks": [{"sectors": 400000}, {"sectors": 400000}]}}})", "800000 sectors in all: a disc holds at most 450000"},
      {R"({"device": {"kind": "tape", "contents": [16777216, 16777216, 16777216, 16777216, 16777216, 16777216]}})", "contents: 16777216 is out of range"},
      {R"({"device": {"kind": "tape", "contents": [1000000, -1, 1000000]}})", "2000001 blocks and filemarks in all: at most 1048576"},
      // Two cards that would fight over a port, a line, a window or a socket.
      {R"({"cards": [{}, {"adapter": {"command_block": "0x324"}}]})", "machine.cards[1].adapter.command_block: ports 0x324-0x32b overlap card 0's command block 0x320-0x327"},
      {R"({"cards": [{}, {"adapter": {"control_block": "0x32F"}}]})", "machine.cards[1].adapter.control_block: ports 0x32f-0x330 overlap card 0's control block"},
      {R"({"cards": [{"adapter": {"control_block": "0x324"}}]})", "machine.cards[0].adapter.control_block: overlaps the same card's command block"},
      {R"({"cards": [{}, {"adapter": {"interrupt_level": 11}}]})", "machine.cards[1].adapter.interrupt_level: IRQ 11 is card 0's already"},
      {R"({"cards": [{}, {"card_window": "0xD0800"}]})", "machine.cards[1].card_window: 0xd0800-0xd17ff overlaps card 0's window"},
      {R"({"cards": [{}, {"socket": 2}]})", "machine.cards[1].socket: 2 is out of range: expected a whole number from 0 to 1"},
      {R"({"cards": [{}, {"socket": 0}]})", "machine.cards[1].socket: socket 0 of controller 0 holds card 0 already"},
      {R"({"cards": [{}, {"controller": 1}]})", "machine.cards[1].controller: no controller 1: the machine has 1"},
      {R"({"cards": [{}, {"adapter": {"device_node": "0x00C0DE01"}}]})", "machine.cards[1].adapter.device_node: 0x00c0de01 is card 0's already"},
      {R"({"cards": [{"device": {"kind": "floppy"}}]})", "machine.cards[0].device.kind"},
      {R"({"cards": [{}], "device": {"kind": "disk"}})", "machine.device: a machine described by its \"cards\""},
      {R"({"cards": []})", "machine.cards: at least one card"},
      {R"({"cards": [{}, {}, {}, {}, {}, {}, {}, {}, {}]})", "machine.cards: 9 cards: at most 8"},
      // A key as given, control characters escaped so the message stays one line.
      {"{\"dev\\u001bice\\n\": 1}", "unknown key \"dev\\x1Bice\\x0A\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      sim::parse_machine_description(json::parse(c.json));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(sim::load_machine_description("/nonexistent/machine.json"), std::runtime_error);
}

// Cards without their keys take ports, line, node, window and socket by their place; each card's
// socket maps its ports and the host knows its window.
TEST(MachineDescription, CardsArePutInTheirSockets) {
  sim::MachineDescription d = sim::parse_machine_description(
      json::parse(R"({"cards": [{"device": {"kind": "cdrom"}}, {"device": {"kind": "disk"}}]})"));
  ASSERT_EQ(d.machine.adapters.size(), 2u);
  ASSERT_EQ(d.machine.more_cards.size(), 1u);
  EXPECT_EQ(d.machine.adapters[1].command_block.start, 0x340u);
  EXPECT_EQ(d.machine.adapters[1].control_block.start, 0x34Eu);
  EXPECT_EQ(d.machine.adapters[1].interrupt_level, 10u);
  EXPECT_EQ(d.machine.more_cards[0].card_window, std::optional<std::uint32_t>(0xD1000));
  ASSERT_EQ(d.machine.controllers.size(), 1u);
  const sim::ExcaSocketConfig& s1 = d.machine.controllers[0].socket[1];
  EXPECT_TRUE(s1.io[0].enabled && s1.io[0].start == 0x340 && s1.io[0].end == 0x347);
  EXPECT_TRUE(s1.io[1].enabled && s1.io[1].start == 0x34E && s1.io[1].end == 0x34F);
  ASSERT_EQ(d.machine.host.devnodes.size(), 2u);
  EXPECT_EQ(d.machine.host.devnodes[1].devnode, 0x00C0DE02u);
  EXPECT_EQ(d.machine.host.devnodes[1].memory.at(0).base, 0xD1000u);
  ASSERT_EQ(d.machine.host.socket_services.adapters.size(), 1u);
  const auto& windows = d.machine.host.socket_services.adapters[0].windows;
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1].socket, 1);
  EXPECT_EQ(windows[1].base, 0xD1000u);

  auto m = sim::build_machine(d);
  ASSERT_EQ(m->card_count(), 2u);
  settle(*m);
  EXPECT_EQ(status_port(*m), 0x00);                            // the CD-ROM drive at 0x320
  EXPECT_EQ(m->platform.io.read(0x340 + 7, 1), 0x50u);          // the disk at 0x340
  EXPECT_NE(dynamic_cast<sim::AtaDisk*>(m->device_at(1)), nullptr);
}

// Files that would hang the tool or escape as internal errors: each is refused with its name.
TEST(MachineDescription, UnusableFilesAreRefusedNamingTheFile) {
  fs::path dir = fs::temp_directory_path() / ("machine_files_" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder.iso");
  ASSERT_EQ(::mkfifo((dir / "fifo.iso").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  std::ofstream(dir / "empty.iso").close();
  std::ofstream(dir / "short.iso") << std::string(2047, 'x');
  std::ofstream(dir / "huge.json") << R"({"device": {"timing": {"reset_us": 1e400}}})";
  struct Case {
    const char* medium;  // a CD-ROM's medium in a description, or "" for the description itself
    const char* description;
    const char* names;
  };
  const Case cases[] = {
      {"folder.iso", "", "folder.iso: a folder"},
      {"fifo.iso", "", "fifo.iso: not a regular file or a block device"},
      {"empty.iso", "", "empty.iso: 0 bytes, less than one 2048-byte block"},
      {"short.iso", "", "short.iso: 2047 bytes, less than one 2048-byte block"},
      {"", "fifo.json", "fifo.json: not a regular file"},
      {"", "folder.iso", "folder.iso: not a regular file"},
      {"", "huge.json", "huge.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    try {
      if (*c.medium) {
        std::ofstream(dir / "m.json") << R"({"device": {"medium": {"kind": "iso", "path": ")" << c.medium << R"("}}})";
        sim::build_machine(sim::load_machine_description(dir / "m.json"));
      } else {
        sim::load_machine_description(dir / c.description);
      }
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
  fs::remove_all(dir);
}

TEST(MachineDescription, MediaAreFoundNextToTheDescriptionAndTheDeviceCanBeSwapped) {
  fs::path dir = fs::temp_directory_path() / ("machine_description_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream bin(dir / "disc.bin", std::ios::binary);
    std::vector<std::uint8_t> user(2048), raw(2352);
    for (std::uint32_t lba = 0; lba < 30; ++lba) {
      sim::stamp_block(lba, 2048, user.data());
      sim::build_mode1_sector(lba, user.data(), raw.data());
      bin.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    }
    std::ofstream desc(dir / "m.json");
    desc << R"({"name": "bin", "device": {"kind": "cdrom", "power_on_unit_attention": false,
                "medium": {"kind": "bin", "path": "disc.bin"}}})";
    std::ofstream disk(dir / "d.json");
    disk << R"({"name": "disk file", "device": {"kind": "disk", "cylinders": 10, "heads": 2, "sectors": 8,
                "medium": {"kind": "file", "path": "disk.img", "writable": true, "create_blocks": 160}}})";
  }
  auto m = sim::build_machine(sim::load_machine_description(dir / "m.json"));
  settle(*m);
  test::AtaHost host(m->platform.clock, *m->device());
  auto r = host.packet(test::Cdb{0x28, 0, 0, 0, 0, 29, 0, 0, 1}, 2048);
  EXPECT_EQ(r.status, 0x50);
  EXPECT_EQ(sim::stamped_address(r.data.data(), 2048), std::optional<std::uint64_t>(29));

  sim::MachineDescription dd = sim::load_machine_description(dir / "d.json");
  auto md = sim::build_machine(dd);
  EXPECT_EQ(fs::file_size(dir / "disk.img"), 160u * 512);

  // The slot: take the device out (nothing answers), put another one in.
  auto old = m->card.eject();
  EXPECT_EQ(status_port(*m), 0xFF);
  md.reset();  // the disk image takes one writer at a time: the other machine lets it go first
  m->insert_device(sim::build_device(dd.device, m->platform.clock, dir));
  settle(*m);
  EXPECT_EQ(status_port(*m), 0x50);
  fs::remove_all(dir);
}

// "install": the machine as Windows' installer leaves it, with the options typed in Device Manager:
// the port layer hands them to the driver from the hardware key.
TEST(MachineDescription, InstallLeavesTheRegistryThePortLayerReads) {
  json j = json::parse(R"({"install": {"inf": "WRP2718.INF", "adapter_settings": "noint"}})");
  const sim::MachineDescription d = sim::parse_machine_description(j, WRP_SOURCE_DIR "/platform/win9x");
  auto m = sim::build_machine(d);
  EXPECT_EQ(m->host.registry.get(sim::kRegLocalMachine, "Enum\\PCMCIA\\RVQ-WRP2718\\1", "Driver"),
            sim::RegistryValue::string("SCSIAdapter\\0000"));
  auto guard = m->install();
  m->load_driver();
  ASSERT_EQ(m->port_driver.adapter_count(), 1u);
  EXPECT_EQ(m->adapter().options_after(), std::optional<std::string>("noint"));

  json missing = json::parse(R"({"install": {"inf": "NO-SUCH.INF"}})");
  EXPECT_THROW(sim::build_machine(sim::parse_machine_description(missing, "/nowhere")), std::runtime_error);
  EXPECT_THROW(sim::parse_machine_description(json::parse(R"({"install": {}})")), std::invalid_argument);
}

}  // namespace
