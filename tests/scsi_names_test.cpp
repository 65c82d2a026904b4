// The words wrpsim and wrpserve print for a request's status and its sense data: both tools take
// them from one table, and the server names sense only when the bytes hold a fixed-format block
// through the qualifier, so a short or descriptor-format block is never read past its end or
// taken for something it does not say.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/scsi_names.h"
#include "tools/wrpserve/status_text.cpp"  // the tool has no library of its own

namespace {

std::vector<std::uint8_t> FixedSense(std::uint8_t code, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                     std::size_t size = 18) {
  std::vector<std::uint8_t> b(size, 0);
  b[0] = code;
  if (size > 2) b[2] = key;
  if (size > 12) b[12] = asc;
  if (size > 13) b[13] = ascq;
  return b;
}

TEST(ScsiNames, RequestStatusNamesTheStatusAndTheSenseFlag) {
  struct Case {
    std::uint8_t status;
    const char* text;
  };
  const Case cases[] = {
      {0x01, "SUCCESS (0x01)"},          {0x84, "ERROR+AUTOSENSE (0x84)"}, {0x0E, "BUS_RESET (0x0E)"},
      {0xFF, "no completion"},           {0x3F, "unknown (0x3F)"},         {0xC4, "ERROR+AUTOSENSE (0xC4)"},
  };
  for (const Case& c : cases) EXPECT_EQ(scsi::SrbStatusName(c.status), c.text) << int(c.status);
}

TEST(ScsiNames, ServerSenseTextNeedsFixedFormatThroughTheQualifier) {
  struct Case {
    std::vector<std::uint8_t> sense;
    std::string text;
    std::uint8_t key, asc;
  };
  const Case cases[] = {
      {FixedSense(0x70, 0x3, 0x11, 0x00), "sense key MEDIUM ERROR, ASC/ASCQ 11/00 (unrecovered read error)", 3, 0x11},
      {FixedSense(0xF1, 0x6, 0x29, 0x00),  // valid bit set, deferred error
       "sense key UNIT ATTENTION, ASC/ASCQ 29/00 (power on, reset, or bus device reset occurred)", 6, 0x29},
      {FixedSense(0x70, 0x5, 0x7E, 0x42), "sense key ILLEGAL REQUEST, ASC/ASCQ 7E/42", 5, 0x7E},  // not in the table
      {FixedSense(0x70, 0x3, 0x11, 0x00, 13), "no usable sense data", 0, 0},  // no qualifier byte
      {FixedSense(0x72, 0x3, 0x11, 0x00), "no usable sense data", 0, 0},      // descriptor format
      {{}, "no usable sense data", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrpserve::SenseText(c.sense), c.text);
    EXPECT_EQ(wrpserve::SenseKey(c.sense), c.key) << c.text;
    EXPECT_EQ(wrpserve::SenseAsc(c.sense), c.asc) << c.text;
  }
}

}  // namespace
