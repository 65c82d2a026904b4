// The memory-window read path: one data chunk copied from the card's 4 KB window straight into the
// request's scattered buffer, without an intermediate copy.
#include "device/device.h"
#include "device/taskfile.h"
#include "host/cpu_access.h"

namespace {

constexpr u32 kWindowBytes = 4096;

// Copies bytes from the window to destination. Each portion of up to 4096 bytes reads the window
// from its base again, since the card presents the next part of its data stream there.
void CopyPiece(u32 window, u8* destination, u32 bytes) {
  const bool wide = (bytes % 4) == 0;
  while (bytes >= 2) {
    const u32 portion = bytes < kWindowBytes ? bytes : kWindowBytes;
    if (wide) {
      CpuCopyFromMemoryUlong(destination, window, portion / 4);
    } else {
      CpuCopyFromMemoryUshort(destination, window, portion / 2);  // an odd last byte is not copied
    }
    destination += portion;
    bytes -= portion;
  }
}

// Reads bytes of the stream from the window and drops them, in portions as CopyPiece reads them,
// so that the device lets go of the chunk.
void DropPiece(u32 window, u32 bytes) {
  u32 offset = 0;
  for (u32 i = 0; i < bytes; i += 2) {
    (void)CpuReadMemoryUshort(window + offset);
    offset = offset + 2 < kWindowBytes ? offset + 2 : 0;
  }
}

}  // namespace

u32 CopyFromWindow(AdapterExtension* ext, u32 words) {
  BeginBurst(ext, BurstKind::Mmio);

  const TransferList* list = TransferListOf(ext->CurrentRequest);
  // A list longer than its array cannot be trusted beyond the array.
  const u32 count = list->Count < kTransferEntries ? list->Count : kTransferEntries;
  u32 remaining = 2 * words;

  // Find the entry that holds the current position. A position at or past the end of the list
  // copies nothing, and a chunk longer than the list stops at the last entry's end: nothing is
  // ever written outside the listed entries. What does not fit is still read from the window and
  // dropped, or the device would keep the rest of its chunk, holding DRQ.
  u32 entry = 0;
  u32 offset = 0;
  if (count != 0) {
    u32 position = reinterpret_cast<u32>(ext->DataPointer) - list->Entry[0].Address;
    while (entry < count && position >= list->Entry[entry].Length) {
      position -= list->Entry[entry].Length;
      ++entry;
    }
    offset = position;
  }

  while (remaining != 0 && entry < count) {
    const TransferEntry& e = list->Entry[entry];
    const u32 room = e.Length - offset;
    const u32 chunk = remaining < room ? remaining : room;
    CopyPiece(ext->WindowAddress, reinterpret_cast<u8*>(e.Address + offset), chunk);
    remaining -= chunk;
    offset += chunk;
    if (offset == e.Length) {
      ++entry;
      offset = 0;
    }
  }

  if (remaining != 0) DropPiece(ext->WindowAddress, remaining);

  EndBurst(ext, BurstKind::Mmio);
  return remaining;
}
