// What the driver reads and writes of the Windows 95/98 port layer's own record of a request:
// the fragment list behind the memory-window copy, the host time-outs and the transfer length.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/device/device.h"
#include "sim/port/port_driver.h"

namespace {

// Keeps only the low 32 bits where pointers are wider, so addresses are compared as u32 values.
u32 Linear(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// One row: the inputs, the expected return value in built, and the expected list in lengths, whose
// size is also the expected Count.
struct ListCase {
  const char* name;
  u32 mode;
  bool host_request;
  std::vector<u32> fragments;  // bytes of each fragment (shift 9)
  bool built;
  std::vector<u32> lengths;  // expected entry lengths; addresses run on from DataBuffer
};

TEST(BuildTransferList, FillsTheListOnlyInMemoryWindowMode) {
  const std::vector<u32> nineteen(19, 512);
  const std::vector<u32> eighteen(18, 512);
  // The limit lies between 18 and 19 fragments. Nineteen of 512 bytes make 9728, not 12288, so the
  // fallback to one whole-buffer entry can be told from a merged list.
  const ListCase cases[] = {
      {"PIO16 ignores fragments", kModePio16, true, {2048, 4096}, false, {}},
      {"PIO32 ignores fragments", kModePio32, true, {2048, 4096}, false, {}},
      {"fragments shifted by 9", kModeMmio, true, {2048, 512, 8192}, true, {2048, 512, 8192}},
      {"eighteen fragments fit", kModeMmio, true, eighteen, true, eighteen},
      {"no fragment list: the whole buffer", kModeMmio, true, {}, true, {12288}},
      {"no host request: the whole buffer", kModeMmio, false, {}, true, {12288}},
      {"nineteen fragments: the whole buffer", kModeMmio, true, nineteen, true, {12288}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::RequestShape shape;
    shape.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 18, 0};
    shape.direction = sim::DataDirection::In;
    shape.data_length = 12288;
    shape.host_request = c.host_request;
    shape.fragments = c.fragments;
    sim::Request r(shape);
    // The transfer list lives in the request's extension, so this has to come before
    // TransferListOf.
    r.attach_extension(sizeof(TransferList));
    TransferList* list = TransferListOf(r.srb());
    list->Count = 7;  // whatever an earlier request left

    AdapterExtension ext{};
    ext.TransferMode = c.mode;
    EXPECT_EQ(BuildTransferList(&ext, r.srb()), c.built);
    // Checked even when nothing is built: in the PIO rows lengths is empty, so Count must drop
    // from 7 to 0.
    ASSERT_EQ(list->Count, c.lengths.size());
    u32 address = Linear(r.data());
    for (u32 i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ(list->Entry[i].Length, c.lengths[i]) << "entry " << i;
      EXPECT_EQ(list->Entry[i].Address, address) << "entry " << i;
      // Entries follow each other without a gap: 2048, 512 and 8192 start at offsets 0, 2048 and
      // 2560.
      address += c.lengths[i];
    }
  }
}

// With a shift of 11 a 2048-byte fragment is stored as count 1 and must come back as 1 << 11 =
// 2048; a fixed shift of 9 would give 512.
TEST(BuildTransferList, FragmentCountsAreShiftedByTheDeviceRecordsShift) {
  sim::RequestShape shape;
  shape.data_length = 4096;
  shape.fragments = {2048, 2048};
  shape.fragment_shift = 11;
  sim::Request r(shape);
  r.attach_extension(sizeof(TransferList));
  AdapterExtension ext{};
  ext.TransferMode = kModeMmio;
  ASSERT_TRUE(BuildTransferList(&ext, r.srb()));
  EXPECT_EQ(r.fragment_list()[0].Count, 1u);
  EXPECT_EQ(TransferListOf(r.srb())->Entry[1].Length, 2048u);
}

// The second time-out alone decides: at 15 both become 30, even a first one of 100, while at 16
// both stay, even a first one of 5.
TEST(ExtendHostTimeout, RaisesOnlyShortTimeouts) {
  struct Case {
    u16 first, second, want_first, want_second;
  } const cases[] = {{10, 15, 30, 30}, {100, 0, 30, 30}, {5, 16, 5, 16}, {0, 0xFFFF, 0, 0xFFFF}};
  AdapterExtension ext{};
  for (const Case& c : cases) {
    sim::RequestShape shape;
    shape.host_timeout1 = c.first;
    shape.host_timeout2 = c.second;
    sim::Request r(shape);
    ExtendHostTimeout(&ext, r.srb());
    EXPECT_EQ(r.host_request()->Timeout1, c.want_first) << c.first << "/" << c.second;
    EXPECT_EQ(r.host_request()->Timeout2, c.want_second) << c.first << "/" << c.second;
  }
  sim::RequestShape none;
  none.host_request = false;
  sim::Request r(none);
  ExtendHostTimeout(&ext, r.srb());  // nothing to change, nothing touched
}

TEST(HostTransferLength, IsTheHostRecordsLengthOrZero) {
  AdapterExtension ext{};
  sim::RequestShape shape;
  // Wider than 16 bits, so a result cut to a u16 would show as 0x2345.
  shape.host_transfer_length = 0x12345;
  sim::Request with(shape);
  EXPECT_EQ(HostTransferLength(&ext, with.srb()), 0x12345u);
  // The length stays set in the shape, so the zero below comes from the absent host record.
  shape.host_request = false;
  sim::Request without(shape);
  EXPECT_EQ(HostTransferLength(&ext, without.srb()), 0u);
}

}  // namespace
