// The port-driver model against a small fake miniport: registration and discovery as the port
// layer does them, the services, and the request loop (serialisation, the latched interrupt,
// the timer, BUSY retries, time-outs).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/host/cpu_access.h"
#include "support/card_rig.h"

namespace {

using test::CardRig;

// The fake miniport's routines forward to whatever the test put in here.
struct Fake {
  std::function<u32(void*, char*, PORT_CONFIGURATION_INFORMATION*, BOOLEAN*)> find =
      [](void*, char*, PORT_CONFIGURATION_INFORMATION*, BOOLEAN*) { return SP_RETURN_FOUND; };
  std::function<BOOLEAN(void*, SCSI_REQUEST_BLOCK*)> start_io = [](void*, SCSI_REQUEST_BLOCK*) { return kTrue; };
  std::function<BOOLEAN(void*)> interrupt = [](void*) { return kTrue; };
  std::function<BOOLEAN(void*, u32)> reset_bus = [](void*, u32) { return kTrue; };
  std::function<void(void*)> timer = [](void*) {};
  std::vector<std::string> calls;
  std::vector<sim::Nanos> call_times;
  int depth = 0;
  bool nested = false;
};
Fake* g_fake = nullptr;
sim::Clock* g_clock = nullptr;

struct Enter {
  explicit Enter(const char* what) {
    g_fake->nested |= g_fake->depth++ > 0;
    g_fake->calls.push_back(what);
    g_fake->call_times.push_back(g_clock->now());
  }
  ~Enter() { --g_fake->depth; }
};

u32 WRP_STDCALL FakeFind(void* e, void*, void*, char* arg, PORT_CONFIGURATION_INFORMATION* c, BOOLEAN* again) {
  Enter in("find");
  return g_fake->find(e, arg, c, again);
}
BOOLEAN WRP_STDCALL FakeInitialize(void*) {
  Enter in("init");
  return kTrue;
}
BOOLEAN WRP_STDCALL FakeStartIo(void* e, SCSI_REQUEST_BLOCK* srb) {
  Enter in("start");
  return g_fake->start_io(e, srb);
}
BOOLEAN WRP_STDCALL FakeInterrupt(void* e) {
  Enter in("interrupt");
  return g_fake->interrupt(e);
}
BOOLEAN WRP_STDCALL FakeResetBus(void* e, u32 path) {
  Enter in("reset");
  return g_fake->reset_bus(e, path);
}
void WRP_STDCALL FakeTimer(void* e) {
  Enter in("timer");
  g_fake->timer(e);
}

constexpr u32 kExtensionBytes = 64;

HW_INITIALIZATION_DATA Registration() {
  HW_INITIALIZATION_DATA hw{};
  hw.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
  hw.AdapterInterfaceType = kInterfacePcmcia;
  hw.HwInitialize = FakeInitialize;
  hw.HwStartIo = FakeStartIo;
  hw.HwInterrupt = FakeInterrupt;
  hw.HwFindAdapter = FakeFind;
  hw.HwResetBus = FakeResetBus;
  hw.DeviceExtensionSize = kExtensionBytes;
  hw.SrbExtensionSize = 148;
  hw.NumberOfAccessRanges = 4;
  return hw;
}

struct PortRig : CardRig {
  Fake fake;
  sim::PortDriver& port = machine.port_driver;
  PortRig() {
    g_fake = &fake;
    g_clock = &machine.platform.clock;
  }
  ~PortRig() { g_fake = nullptr; }
  u32 initialize(HW_INITIALIZATION_DATA hw = Registration()) {
    return ScsiPortInitialize(machine.driver_object(), machine.registry_path(), &hw, nullptr);
  }
  sim::Adapter& adapter() { return port.adapter(0); }
  void* ext() { return adapter().extension(); }
};

void Complete(void* ext, SCSI_REQUEST_BLOCK* srb, u8 status) {
  srb->SrbStatus = status;
  ScsiPortNotification(RequestComplete, ext, srb);
  ScsiPortNotification(NextRequest, ext);
}

// ---- Registration and discovery ----

TEST(PortDriverModel, DiscoveryGetsAZeroedExtensionBehindThePortRecordAndTheCardsRanges) {
  PortRig rig;
  rig.port.configs[0].options = "NoInt MMIO";
  rig.port.configs[0].interrupt_level = 5;
  rig.port.configs[0].device_node = 0x12345678;
  bool checked = false;
  rig.fake.find = [&](void* e, char* arg, PORT_CONFIGURATION_INFORMATION* c, BOOLEAN* again) {
    const u8* p = static_cast<const u8*>(e);
    for (u32 i = 0; i < kExtensionBytes; ++i) EXPECT_EQ(p[i], 0) << i;
    EXPECT_EQ(p[-122] | (p[-121] << 8), 0x4442);
    EXPECT_EQ(*reinterpret_cast<const u32*>(p - 116), 0x12345678u);
    EXPECT_EQ(c->AdapterInterfaceType, kInterfacePcmcia);
    EXPECT_EQ(c->SystemIoBusNumber, 0u);
    EXPECT_EQ(c->BusInterruptLevel, 5u);
    EXPECT_EQ(c->InterruptMode, kLevelSensitive);
    EXPECT_EQ(c->NumberOfAccessRanges, 4u);
    // The array's elements lie 13 bytes apart.
    const u8* ranges = reinterpret_cast<const u8*>(c->AccessRanges);
    EXPECT_EQ(reinterpret_cast<const u8*>(&AccessRangeAt(c, 1)) - ranges, 13);
    // Packed fields: copied out before they are compared.
    auto start = [&](u32 i) -> u32 { return AccessRangeAt(c, i).RangeStart.LowPart; };
    auto length = [&](u32 i) -> u32 { return AccessRangeAt(c, i).RangeLength; };
    const BOOLEAN in_memory = AccessRangeAt(c, 1).RangeInMemory;
    EXPECT_EQ(start(0), 0x320u);
    EXPECT_EQ(length(0), 8u);
    EXPECT_EQ(start(1), 0x32Eu);
    EXPECT_EQ(length(1), 2u);
    EXPECT_EQ(in_memory, kFalse);
    EXPECT_EQ(length(3), 0u);
    EXPECT_STREQ(arg, "NoInt MMIO");
    for (char* q = arg; *q; ++q) *q = static_cast<char>(std::tolower(*q));  // the driver may rewrite it
    *again = kFalse;
    c->BusInterruptLevel = 0;
    checked = true;
    return SP_RETURN_FOUND;
  };
  EXPECT_EQ(rig.initialize(), sim::kStatusSuccess);
  ASSERT_TRUE(checked);
  EXPECT_EQ(rig.fake.calls, (std::vector<std::string>{"find", "init"}));
  sim::Adapter& a = rig.adapter();
  EXPECT_EQ(a.options_after(), std::optional<std::string>("noint mmio"));
  EXPECT_EQ(a.again, kFalse);
  EXPECT_EQ(a.port_config().BusInterruptLevel, 0u);  // as the driver left it
  EXPECT_FALSE(a.interrupt_connected());
  EXPECT_EQ(rig.port.registration().DeviceExtensionSize, kExtensionBytes);
  EXPECT_EQ(rig.port.entry_argument1, rig.machine.driver_object());
  EXPECT_EQ(rig.port.entry_argument2, rig.machine.registry_path());
}

TEST(PortDriverModel, InitializeOutcomes) {
  struct Case {
    std::string name;
    u32 hw_size;
    bool signature;
    bool options;
    u32 find_result;
    u32 status;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"found", 76, true, true, SP_RETURN_FOUND, sim::kStatusSuccess, {"find", "init"}},
      {"not found: no HwInitialize", 76, true, true, SP_RETURN_NOT_FOUND, sim::kStatusNoSuchDevice, {"find"}},
      {"wrong record size: no discovery", 72, true, true, SP_RETURN_FOUND, sim::kStatusRevisionMismatch, {}},
      {"no option string: null argument", 76, true, false, SP_RETURN_FOUND, sim::kStatusSuccess, {"find", "init"}},
      {"record without the signature", 76, false, true, SP_RETURN_FOUND, sim::kStatusSuccess, {"find", "init"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortRig rig;
    rig.port.configs[0].port_record_signature = c.signature;
    if (c.options) rig.port.configs[0].options = "";
    rig.fake.find = [&](void* e, char* arg, PORT_CONFIGURATION_INFORMATION*, BOOLEAN*) {
      EXPECT_EQ(arg != nullptr, c.options);
      const u8* p = static_cast<const u8*>(e);
      EXPECT_EQ((p[-122] | (p[-121] << 8)) == 0x4442, c.signature);
      return c.find_result;
    };
    HW_INITIALIZATION_DATA hw = Registration();
    hw.HwInitializationDataSize = c.hw_size;
    EXPECT_EQ(rig.initialize(hw), c.status);
    EXPECT_EQ(rig.fake.calls, c.calls);
    if (!c.calls.empty()) {
      EXPECT_EQ(rig.adapter().again, 0xCC);  // untouched by this fake
    }
  }
}

// ---- Services ----

TEST(PortDriverModel, DeviceBasesForPortsAndMemory) {
  PortRig rig;
  rig.machine.firmware()[3] = 0x80;
  ASSERT_EQ(rig.initialize(), sim::kStatusSuccess);
  void* e = rig.ext();
  EXPECT_EQ(ScsiPortGetDeviceBase(e, kInterfacePcmcia, 0, PhysicalAddressOf(0x320), 8, kTrue),
            PortAddress(0x320));
  void* fw = ScsiPortGetDeviceBase(e, kInterfacePcmcia, 0, PhysicalAddressOf(0xFFFF0), 16, kFalse);
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(CpuReadMemoryByte(static_cast<u32>(reinterpret_cast<uintptr_t>(fw)) + 3), 0x80);
  ScsiPortFreeDeviceBase(e, fw);
  ASSERT_EQ(rig.port.free_device_base_calls.size(), 1u);
  EXPECT_EQ(rig.port.free_device_base_calls[0].base, fw);

  rig.port.failing_mappings.insert(0xFFFF0);
  EXPECT_EQ(ScsiPortGetDeviceBase(e, kInterfacePcmcia, 0, PhysicalAddressOf(0xFFFF0), 16, kFalse),
            nullptr);
  ASSERT_EQ(rig.port.device_base_calls.size(), 3u);
  EXPECT_EQ(rig.port.device_base_calls[2].length, 16u);
  EXPECT_FALSE(rig.port.device_base_calls[2].in_io_space);
  EXPECT_TRUE(rig.port.faults.empty());

  ScsiPortFreeDeviceBase(e, PortAddress(0x999));
  EXPECT_EQ(rig.port.faults.size(), 1u);
}

TEST(PortDriverModel, BufferServicesRepeatOneWidthOnOnePort) {
  PortRig rig;
  rig.device->data_in = {0x0201, 0x0403, 0x0605, 0x0807, 0x0A09};
  u32 longs[2] = {};
  ScsiPortReadPortBufferUlong(reinterpret_cast<u32*>(PortAddress(0x320)), longs, 2);
  EXPECT_EQ(longs[0], 0x04030201u);
  EXPECT_EQ(longs[1], 0x08070605u);
  u16 word = 0;
  ScsiPortReadPortBufferUshort(reinterpret_cast<u16*>(PortAddress(0x320)), &word, 1);
  EXPECT_EQ(word, 0x0A09);
  u16 out[2] = {0x1111, 0x2222};
  ScsiPortWritePortBufferUshort(reinterpret_cast<u16*>(PortAddress(0x320)), out, 2);
  u32 out32 = 0x44443333;
  ScsiPortWritePortBufferUlong(reinterpret_cast<u32*>(PortAddress(0x320)), &out32, 1);
  EXPECT_EQ(rig.device->data_out, (std::vector<std::uint16_t>{0x1111, 0x2222, 0x3333, 0x4444}));
  for (const sim::Access& a : rig.accesses()) EXPECT_EQ(a.address, 0x320u);
}

TEST(PortDriverModel, StallsMoveVirtualTimeWithoutSleeping) {
  PortRig rig;
  const double real = test::real_seconds([] {
    for (int i = 0; i < 100; ++i) ScsiPortStallExecution(1000000);
  });
  EXPECT_EQ(rig.now(), 100 * sim::kSecond);
  EXPECT_EQ(rig.port.stall_calls, 100u);
  EXPECT_LT(real, 10.0);  // 100 s of stalls: a model that slept could not come in under this
}

TEST(PortDriverModel, ByteCopies) {
  PortRig rig;
  u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ScsiPortMoveMemory(bytes + 2, bytes, 4);  // overlapping
  EXPECT_EQ(std::vector<u8>(bytes, bytes + 8), (std::vector<u8>{1, 2, 1, 2, 3, 4, 7, 8}));
  u8 copy[3] = {};
  ScsiPortReadRegisterBufferUchar(bytes + 5, copy, 3);
  EXPECT_EQ(std::vector<u8>(copy, copy + 3), (std::vector<u8>{4, 7, 8}));
}

// ---- Requests ----

TEST(PortDriverModel, RequestBlockCarriesTheHostRequestWordAndExactBuffers) {
  sim::RequestShape shape;
  shape.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 3, 0};
  shape.direction = sim::DataDirection::In;
  shape.data_length = 3072;
  shape.fragments = {2048, 1024};
  sim::Request r(shape);
  const SCSI_REQUEST_BLOCK* srb = r.srb();
  EXPECT_EQ(srb->CdbLength, 10);
  EXPECT_EQ(srb->SrbFlags, SRB_FLAGS_DATA_IN);
  EXPECT_EQ(srb->DataBuffer, r.data());
  EXPECT_EQ(HostRequestOf(srb), r.host_request());
  HostRequest* host = r.host_request();
  EXPECT_EQ(host->Flags & kHostRequestFragmented, kHostRequestFragmented);
  EXPECT_EQ(host->Device->FragmentShift, 9);
  ASSERT_EQ(r.fragment_list().size(), 3u);
  EXPECT_EQ(host->FragmentList[0].Count, 4u);
  EXPECT_EQ(host->FragmentList[0].Address, static_cast<u32>(reinterpret_cast<uintptr_t>(r.data())));
  EXPECT_EQ(host->FragmentList[1].Count, 2u);
  EXPECT_EQ(host->FragmentList[2].Count, 0u);

  sim::RequestShape bare;
  bare.host_request = false;
  EXPECT_EQ(HostRequestOf(sim::Request(bare).srb()), nullptr);

  sim::RequestShape too_long;
  too_long.cdb.assign(17, 0);
  EXPECT_THROW(sim::Request{too_long}, std::invalid_argument);
  shape.fragments = {2048, 2048};
  EXPECT_THROW(sim::Request{shape}, std::invalid_argument);
}

TEST(PortDriverModel, TheNextRequestWaitsForNextRequestAndInterruptsComeBetweenCalls) {
  PortRig rig;
  ASSERT_EQ(rig.initialize(), sim::kStatusSuccess);
  std::vector<SCSI_REQUEST_BLOCK*> started;
  rig.fake.start_io = [&](void*, SCSI_REQUEST_BLOCK* srb) {
    started.push_back(srb);
    rig.device->raise_intrq();  // the device answers at once, inside the call
    return kTrue;
  };
  rig.fake.interrupt = [&](void* e) {
    rig.machine.platform.io.read(0x327, 1);  // Status: acknowledges the device
    Complete(e, started.back(), SRB_STATUS_SUCCESS);
    return kTrue;
  };
  auto a = sim::Request::scsi({0x00, 0, 0, 0, 0, 0});
  auto b = sim::Request::scsi({0x00, 0, 0, 0, 0, 0});
  rig.adapter().submit(*a);
  rig.adapter().submit(*b);
  ASSERT_TRUE(rig.port.run_until_complete(*b, sim::kSecond));
  EXPECT_TRUE(a->completed);
  EXPECT_EQ(rig.fake.calls, (std::vector<std::string>{"find", "init", "start", "interrupt", "start", "interrupt"}));
  EXPECT_FALSE(rig.fake.nested);
  EXPECT_EQ(a->status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(a->srb_extension_size(), 148u);
  EXPECT_EQ(a->srb()->SrbExtension, a->srb_extension());
  EXPECT_EQ(rig.port.notifications_of(RequestComplete).size(), 2u);
  EXPECT_TRUE(rig.port.faults.empty());
}

TEST(PortDriverModel, TheInterruptIsLatchedOnTheRisingEdgeOnly) {
  PortRig rig;
  ASSERT_EQ(rig.initialize(), sim::kStatusSuccess);
  rig.fake.interrupt = [](void*) { return kFalse; };  // leaves the line high
  rig.device->raise_intrq();
  rig.port.run_for(sim::kMilli);
  EXPECT_EQ(rig.adapter().interrupts_delivered, 1u);
  rig.device->lower_intrq();
  rig.device->intrq_after(5 * sim::kMilli);
  rig.port.run_for(10 * sim::kMilli);
  EXPECT_EQ(rig.adapter().interrupts_delivered, 2u);
  EXPECT_EQ(rig.fake.call_times.back(), 6 * sim::kMilli);
}

TEST(PortDriverModel, NoInterruptReachesAnAdapterThatLeftTheLevelAtZero) {
  PortRig rig;
  rig.fake.find = [](void*, char*, PORT_CONFIGURATION_INFORMATION* c, BOOLEAN*) {
    c->BusInterruptLevel = 0;
    return SP_RETURN_FOUND;
  };
  ASSERT_EQ(rig.initialize(), sim::kStatusSuccess);
  rig.device->raise_intrq();
  rig.port.run_for(sim::kMilli);
  EXPECT_EQ(rig.adapter().interrupts_delivered, 0u);
}

TEST(PortDriverModel, TheTimerFiresInVirtualTime) {
  PortRig rig;
  ASSERT_EQ(rig.initialize(), sim::kStatusSuccess);
  rig.machine.platform.clock.advance(sim::kSecond);
  rig.fake.start_io = [](void* e, SCSI_REQUEST_BLOCK*) {
    ScsiPortNotification(RequestTimerCall, e, FakeTimer, 1000u);
    return kTrue;
  };
  auto r = sim::Request::scsi({0x00, 0, 0, 0, 0, 0});
  rig.fake.timer = [&](void* e) { Complete(e, r->srb(), SRB_STATUS_SUCCESS); };
  rig.adapter().submit(*r);
  ASSERT_TRUE(rig.port.run_until_complete(*r, sim::kSecond));
  EXPECT_EQ(r->completed_at, sim::kSecond + sim::kMilli);
  const auto timers = rig.port.notifications_of(RequestTimerCall);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].micros, 1000u);
  EXPECT_EQ(timers[0].timer, &FakeTimer);
}

// BUSY is retried a few times, kBusyRetryDelay apart, and never for ever: after kBusyRetries the
// request goes back as BUSY, and its time-out, not restarted by a retry, ends it first when it is
// shorter than the retries.
TEST(PortDriverModel, ABusyRequestIsOfferedAgainAFewTimesWithinItsTimeOut) {
  struct Case {
    const char* name;
    unsigned busy_answers;
    u32 timeout_seconds;
    unsigned starts, retries;
    u8 status;
    bool by_port;
  } const cases[] = {
      {"busy once", 1, 10, 2, 1, SRB_STATUS_SUCCESS, false},
      {"busy for ever, no time-out", 1000, 0, sim::kBusyRetries + 1, sim::kBusyRetries, SRB_STATUS_BUSY, false},
      {"busy for ever, a 2 s time-out", 1000, 2, 4, 4, SRB_STATUS_TIMEOUT, true},
  };
  static_assert(sim::kBusyRetryDelay == 500 * sim::kMilli, "the 2 s case counts four retries in it");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortRig rig;
    ASSERT_EQ(rig.initialize(), sim::kStatusSuccess);
    unsigned starts = 0;
    rig.fake.start_io = [&](void* e, SCSI_REQUEST_BLOCK* srb) {
      Complete(e, srb, ++starts <= c.busy_answers ? SRB_STATUS_BUSY : SRB_STATUS_SUCCESS);
      return kTrue;
    };
    sim::RequestShape shape;
    shape.cdb = {0x00, 0, 0, 0, 0, 0};
    shape.timeout_seconds = c.timeout_seconds;
    sim::Request r(shape);
    rig.adapter().submit(r);
    ASSERT_TRUE(rig.port.run_until_complete(r, 60 * sim::kSecond));
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(r.busy_retries, c.retries);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.completed_by_port, c.by_port);
    const auto& t = rig.fake.call_times;
    EXPECT_EQ(t[t.size() - 1] - t[t.size() - 2], sim::kBusyRetryDelay) << "between the last two starts";
    EXPECT_EQ(rig.adapter().outstanding().size(), 0u);
    EXPECT_EQ(rig.port.faults, std::vector<std::string>{});
  }
}

TEST(PortDriverModel, ARequestPastItsTimeOutGetsABusReset) {
  struct Case {
    std::string name;
    bool driver_completes;
    u8 status;
    bool by_port;
  };
  for (const Case& c : {Case{"the driver completes it", true, SRB_STATUS_BUS_RESET, false},
                        Case{"the port layer gives up on it", false, SRB_STATUS_TIMEOUT, true}}) {
    SCOPED_TRACE(c.name);
    PortRig rig;
    ASSERT_EQ(rig.initialize(), sim::kStatusSuccess);
    rig.fake.reset_bus = [&](void* e, u32) {
      if (c.driver_completes) ScsiPortCompleteRequest(e, 0, 0, 0, SRB_STATUS_BUS_RESET);
      return kTrue;
    };
    sim::RequestShape shape;
    shape.cdb = {0x00, 0, 0, 0, 0, 0};
    shape.timeout_seconds = 2;
    sim::Request r(shape);
    rig.adapter().submit(r);
    ASSERT_TRUE(rig.port.run_until_complete(r, 10 * sim::kSecond));
    EXPECT_EQ(rig.fake.calls.back(), "reset");
    EXPECT_EQ(rig.fake.call_times.back(), 2 * sim::kSecond);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.completed_by_port, c.by_port);
    EXPECT_EQ(rig.adapter().resets_for_timeout, 1u);
    EXPECT_EQ(rig.port.complete_request_calls.size(), c.driver_completes ? 1u : 0u);
    EXPECT_TRUE(rig.adapter().ready_for_next());
  }
}

TEST(PortDriverModel, MisuseIsRecordedAsAFault) {
  PortRig rig;
  ASSERT_EQ(rig.initialize(), sim::kStatusSuccess);
  rig.fake.start_io = [](void* e, SCSI_REQUEST_BLOCK* srb) {
    Complete(e, srb, SRB_STATUS_SUCCESS);
    Complete(e, srb, SRB_STATUS_SUCCESS);  // twice
    return kTrue;
  };
  auto r = sim::Request::scsi({0x00, 0, 0, 0, 0, 0});
  rig.adapter().submit(*r);
  rig.port.run_for(sim::kMilli);
  EXPECT_EQ(rig.port.faults.size(), 1u);
  SCSI_REQUEST_BLOCK stranger{};
  ScsiPortNotification(RequestComplete, rig.ext(), &stranger);
  EXPECT_EQ(rig.port.faults.size(), 2u);
  ScsiPortLogError(rig.ext(), nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, 0x500);
  ASSERT_EQ(rig.port.log_error_calls.size(), 1u);
  EXPECT_EQ(rig.port.log_error_calls[0].unique_id, 0x500u);
}

}  // namespace
