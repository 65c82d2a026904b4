// The card's memory window: its base from the configuration manager, the Socket Services window
// that maps it, and changing that window's speed.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "driver/controller/controller.h"
#include "sim/host/host.h"

namespace {

constexpr u32 kNode = 0x0C0FFEE0;
constexpr u32 kBase = 0xD0000;

// The port layer's record just before the extension: signature 122 bytes before, device node 116.
struct HostedAdapter {
  alignas(8) u8 storage[128 + sizeof(AdapterExtension)] = {};
  AdapterExtension* ext = new (storage + 128) AdapterExtension{};
  explicit HostedAdapter(u16 signature = 0x4442, u32 node = kNode) {
    storage[128 - 122] = u8(signature);
    storage[128 - 121] = u8(signature >> 8);
    for (int i = 0; i < 4; ++i) storage[128 - 116 + i] = u8(node >> (8 * i));
  }
};

sim::SocketWindowConfig Window(u32 base, u8 speed, u8 state = 0x01, bool as_address = false) {
  sim::SocketWindowConfig w;
  w.base = base;
  w.speed = speed;
  w.state = state;
  w.base_as_address = as_address;
  w.socket = 1;
  w.size = 0x1000;
  return w;
}

sim::SocketAdapterConfig Adapter(std::vector<sim::SocketWindowConfig> windows) {
  sim::SocketAdapterConfig a;
  a.windows = std::move(windows);
  return a;
}

sim::HostConfig Config(std::vector<sim::SocketAdapterConfig> adapters, u32 memory_base = kBase) {
  sim::HostConfig c;
  c.devnodes.push_back({kNode, 0, {{memory_base, 0x1000}, {0xE0000, 0x1000}}});
  c.socket_services.adapters = std::move(adapters);
  return c;
}

std::vector<u8> GetWindowCalls(const sim::Host& h, u8 adapter) {
  std::vector<u8> windows;
  for (const auto& c : h.socket_services.calls)
    if (c.function == kSocketGetWindow && u8(c.in.Eax) == adapter) windows.push_back(u8(c.in.Ebx >> 8));
  return windows;
}

struct Expect {
  bool found;
  u8 adapter = 0, window = 0, speed = 0;
};

void Check(const char* what, sim::HostConfig config, Expect e, u32 base = kBase) {
  sim::Host host{std::move(config)};
  sim::HostGuard guard{host};
  HostedAdapter a;
  EXPECT_EQ(LocateMemoryWindow(a.ext), base) << what;
  EXPECT_EQ(a.ext->SocketServicesEntry, e.found ? host.socket_services.config.entry_point : 0u) << what;
  if (!e.found) return;
  EXPECT_EQ(a.ext->AdapterNumber, e.adapter) << what;
  EXPECT_EQ(a.ext->WindowNumber, e.window) << what;
  EXPECT_EQ(a.ext->OriginalWindowSpeed, e.speed) << what;
}

TEST(LocateMemoryWindow, FindsTheInUseWindowAtTheMemoryBase) {
  Check("page units", Config({Adapter({Window(0xE0000, 1), Window(kBase, 7)})}), {true, 0, 1, 7});
  Check("full address", Config({Adapter({Window(kBase, 3, 0x02, true)})}), {true, 0, 0, 3});
  // With BL bit 4 set EDI is an address, not a page count: 0xD0 pages would be kBase.
  Check("address not pages", Config({Adapter({Window(kBase >> 12, 3, 0x01, true)})}), {false});
  Check("neither state bit", Config({Adapter({Window(kBase, 2, 0x04), Window(kBase, 5, 0x03)})}), {true, 0, 1, 5});
  Check("second adapter", Config({Adapter({Window(0xE0000, 1)}), Adapter({Window(kBase, 9)})}), {true, 1, 0, 9});
  Check("no match", Config({Adapter({Window(0xE0000, 1)})}), {false});
  // A first memory base of 0 is still compared.
  Check("base zero", Config({Adapter({Window(kBase, 1), Window(0, 4)})}, 0), {true, 0, 1, 4}, 0);
}

TEST(LocateMemoryWindow, AnAdapterReportingNoWindowsIsAskedUntilGetWindowFails) {
  sim::SocketAdapterConfig none;
  none.reported_windows = 0;
  none.windows = {Window(0xE0000, 1), Window(0xE1000, 1), Window(kBase, 6)};
  Check("found at window 2", Config({none}), {true, 0, 2, 6});

  // 256 windows, none matching: every window number is asked once, then the next adapter.
  sim::SocketAdapterConfig many;
  many.reported_windows = 0;
  many.windows.assign(256, Window(0xE0000, 1));
  sim::Host host{Config({many, Adapter({Window(kBase, 8)})})};
  sim::HostGuard guard{host};
  HostedAdapter a;
  EXPECT_EQ(LocateMemoryWindow(a.ext), kBase);
  EXPECT_EQ(a.ext->AdapterNumber, 1);
  EXPECT_EQ(GetWindowCalls(host, 0).size(), 256u);

  // Too few windows behind a count of zero: the failing GetWindow ends the scan.
  none.windows.pop_back();
  Check("runs out", Config({none, Adapter({Window(kBase, 8)})}), {false});
}

TEST(LocateMemoryWindow, AFailingSocketServicesCallEndsTheWholeScan) {
  sim::SocketAdapterConfig fails_get = Adapter({Window(0xE0000, 1), Window(0xE1000, 1)});
  fails_get.windows[1].get_window_fails = sim::kSsBadWindow;
  sim::SocketAdapterConfig fails_info = Adapter({Window(kBase, 1)});
  fails_info.ss_info_fails = true;
  sim::SocketAdapterConfig fails_inquire = Adapter({Window(kBase, 1)});
  fails_inquire.inquire_fails = true;
  const sim::SocketAdapterConfig later = Adapter({Window(kBase, 8)});
  Check("GetWindow", Config({fails_get, later}), {false});
  Check("GetSSInfo", Config({fails_info, later}), {false});
  Check("InquireAdapter", Config({fails_inquire, later}), {false});

  sim::HostConfig absent = Config({later});
  absent.socket_services.present = false;
  Check("no Socket Services", absent, {false});
  sim::HostConfig null_entry = Config({later});
  null_entry.socket_services.entry_point = 0;
  Check("entry point 0", null_entry, {false});
}

TEST(LocateMemoryWindow, WithoutTheHostRecordOrItsConfigurationNothingIsLookedUp) {
  sim::Host host{Config({Adapter({Window(kBase, 8)})})};
  sim::HostGuard guard{host};
  HostedAdapter unsigned_record{0x4443};
  unsigned_record.ext->SocketServicesEntry = 0x11;
  unsigned_record.ext->AdapterNumber = 0x22;
  EXPECT_EQ(LocateMemoryWindow(unsigned_record.ext), 0u);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(unsigned_record.ext->SocketServicesEntry, 0x11u);
  EXPECT_EQ(unsigned_record.ext->AdapterNumber, 0x22);

  HostedAdapter unknown_node{0x4442, kNode + 1};
  EXPECT_EQ(LocateMemoryWindow(unknown_node.ext), 0u);
  EXPECT_EQ(host.calls, std::vector<std::string>{"CM_Get_Alloc_Log_Conf"});
}

// ReturnSSEntry: DX 0, ESI 0, CX 2 and EBX pointing at a 32-bit 3; Card Services refuses any other
// form, so the driver's call must have had exactly this one.
TEST(CardServices, ReturnSSEntryIsAskedWithNoHandleNoPointerAndTheArgumentThree) {
  sim::Host host{Config({Adapter({Window(kBase, 8)})})};
  sim::HostGuard guard{host};
  HostedAdapter a;
  ASSERT_EQ(LocateMemoryWindow(a.ext), kBase);
  ASSERT_FALSE(host.socket_services.calls.empty());
  const ServiceRegisters& in = host.socket_services.calls[0].in;
  EXPECT_EQ(host.socket_services.calls[0].function, kCardServicesReturnSSEntry);
  EXPECT_EQ(in.Edx & 0xFFFF, 0u);
  EXPECT_EQ(in.Esi, 0u);
  EXPECT_EQ(in.Ecx & 0xFFFF, 2u);
  EXPECT_NE(a.ext->SocketServicesEntry, 0u);

  struct Case {
    const char* what;
    u32 edx, esi, ecx, argument;
    bool refused;
  };
  const Case cases[] = {{"as the driver asks", 0, 0, 2, 3, false}, {"a handle", 1, 0, 2, 3, true},
                        {"a pointer", 0, 0x1000, 2, 3, true},      {"argument length 4", 0, 0, 4, 3, true},
                        {"argument 2", 0, 0, 2, 2, true}};
  for (const Case& c : cases) {
    u32 argument = c.argument;
    ServiceRegisters r{};
    r.Eax = kCardServicesReturnSSEntry;
    r.Ebx = u32(reinterpret_cast<uintptr_t>(&argument));
    r.Ecx = c.ecx;
    r.Edx = c.edx;
    r.Esi = c.esi;
    host.socket_services.card_services(r);
    EXPECT_EQ(r.Carry != 0, c.refused) << c.what;
    if (!c.refused) {
      EXPECT_EQ(r.Esi, host.socket_services.config.entry_point) << c.what;
    }
  }
}

struct WindowSpeed : ::testing::Test {
  sim::Host host{Config({Adapter({Window(0xE0000, 1), Window(kBase, 2, 0x03)})})};
  sim::HostGuard guard{host};
  HostedAdapter a;
  void SetUp() override {
    ASSERT_EQ(LocateMemoryWindow(a.ext), kBase);
    ASSERT_NE(a.ext->SocketServicesEntry, 0u);
    host.socket_services.calls.clear();
  }
  sim::SocketWindowConfig& Target() { return *host.socket_services.window(0, 1); }
};

TEST_F(WindowSpeed, SetWindowGetsEveryRegisterAsGetWindowReturnedThemButTheSpeed) {
  const sim::SocketWindowConfig before = Target();
  EXPECT_EQ(SetWindowSpeed(a.ext, 0x4C), 0);
  EXPECT_EQ(Target().speed, 0x4C);
  EXPECT_EQ(Target().base, before.base);
  EXPECT_EQ(Target().size, before.size);
  EXPECT_EQ(Target().state, before.state);
  EXPECT_EQ(Target().socket, before.socket);
  EXPECT_EQ(host.socket_services.speed_at(kBase), 0x4C);

  const auto& calls = host.socket_services.calls;
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].function, kSocketSetWindow);
  // What GetWindow returned is what SetWindow was given, but for AH and DL.
  sim::Host replay{Config({Adapter({Window(0xE0000, 1), Window(kBase, 2, 0x03)})})};
  ServiceRegisters got = calls[0].in;
  replay.socket_services.socket_services(replay.socket_services.config.entry_point, got);
  const ServiceRegisters& set = calls[1].in;
  EXPECT_EQ(set.Eax & 0xFFFF00FFu, got.Eax & 0xFFFF00FFu);
  EXPECT_EQ(set.Ebx, got.Ebx);
  EXPECT_EQ(set.Ecx, got.Ecx);
  EXPECT_EQ(set.Edx & 0xFFFFFF00u, got.Edx & 0xFFFFFF00u);
  EXPECT_EQ(set.Edi, got.Edi);
}

TEST_F(WindowSpeed, StatusesComeBackUnchanged) {
  Target().accepted_speeds = {0x01, 0x02};
  EXPECT_EQ(SetWindowSpeed(a.ext, 0x4C), sim::kSsBadSpeed);
  EXPECT_EQ(Target().speed, 0x02);

  Target().get_window_fails = sim::kSsBadWindow;
  host.socket_services.calls.clear();
  EXPECT_EQ(SetWindowSpeed(a.ext, 0x01), sim::kSsBadWindow);
  ASSERT_EQ(host.socket_services.calls.size(), 1u);
  EXPECT_EQ(host.socket_services.calls[0].function, kSocketGetWindow);
}

}  // namespace
