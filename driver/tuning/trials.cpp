// Throughput trials. Between BeginTrial and EndTrial the card answers every data read (data
// register or the start of its memory window) with the test pattern, so a trial both times a path
// and proves that the path delivers the card's bytes unchanged.
#include "device/taskfile.h"
#include "host/cpu_access.h"
#include "host/host_services.h"
#include "host/port_driver.h"
#include "tuning/tuning.h"

namespace {

constexpr u16 kPortWidthPasses = 1000;
constexpr u16 kTransferPasses = 2000;
constexpr u32 kPio32WordsPerPass = 64;     // 256 bytes
constexpr u32 kPio16ReadsPerPass = 256;    // 512 bytes
constexpr u32 kPio16TestedWords = 64;      // only the first 256 bytes are tested
constexpr u32 kTransferWordsPerPass = 32;  // 128 bytes

// One block read of a trial into buffer; returns the number of 32-bit words to test.
enum class TrialRead : u8 { Port32Wide, Port16Wide, Port32Short, Port16Short, Window };

u32 ReadBlock(AdapterExtension* ext, TrialRead how, u32* buffer) {
  switch (how) {
    case TrialRead::Port32Wide:
      ScsiPortReadPortBufferUlong(DataPort32(ext), buffer, kPio32WordsPerPass);
      return kPio32WordsPerPass;
    case TrialRead::Port16Wide:
      ScsiPortReadPortBufferUshort(DataPort16(ext), reinterpret_cast<u16*>(buffer), kPio16ReadsPerPass);
      return kPio16TestedWords;
    case TrialRead::Port32Short:
      ScsiPortReadPortBufferUlong(DataPort32(ext), buffer, kTransferWordsPerPass);
      return kTransferWordsPerPass;
    case TrialRead::Port16Short:
      ScsiPortReadPortBufferUshort(DataPort16(ext), reinterpret_cast<u16*>(buffer), kTransferWordsPerPass * 2);
      return kTransferWordsPerPass;
    case TrialRead::Window:
      CpuCopyFromMemoryUlong(buffer, ext->WindowAddress, kTransferWordsPerPass);
      return kTransferWordsPerPass;
  }
  return 0;
}

// The frame every trial shares: pattern state on, clock, passes, pattern state off.
u32 RunTrial(AdapterExtension* ext, BurstKind kind, TrialRead how, u16 passes) {
  alignas(4) u32 buffer[kPio16ReadsPerPass / 2];
  BeginTrial(ext, kind);
  const u32 start = ReadSystemTime();
  for (u16 pass = 0; pass < passes; ++pass) {
    const u32 tested = ReadBlock(ext, how, buffer);
    if (!PatternIntact(buffer, tested)) {
      EndTrial(ext);
      return kTrialFailed;
    }
  }
  EndTrial(ext);
  return ReadSystemTime() - start;
}

}  // namespace

bool PatternIntact(const u32* words, u32 count) {
  for (u32 i = 0; i < count; ++i)
    if (words[i] != kTestPattern) return false;
  return true;
}

u32 ReadSystemTime() { return Get_System_Time(); }

u32 TimePio32(AdapterExtension* ext) {
  return RunTrial(ext, BurstKind::Pio32, TrialRead::Port32Wide, kPortWidthPasses);
}

u32 TimePio16(AdapterExtension* ext) {
  return RunTrial(ext, BurstKind::Pio16, TrialRead::Port16Wide, kPortWidthPasses);
}

u32 TimeTransfer(AdapterExtension* ext, u8 path) {
  if (path == 1) {
    if (ext->PreferWordIo) return RunTrial(ext, BurstKind::Pio16, TrialRead::Port16Short, kTransferPasses);
    return RunTrial(ext, BurstKind::Pio32, TrialRead::Port32Short, kTransferPasses);
  }
  return RunTrial(ext, BurstKind::Mmio, TrialRead::Window, kTransferPasses);
}
