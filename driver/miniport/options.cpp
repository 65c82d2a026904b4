// The option string handed to discovery: keyword search and the options discovery keeps.
#include "miniport/miniport.h"

namespace {

constexpr char kBlank = ' ';
constexpr char kTab = '\t';

inline bool IsSpace(char c) { return c == kBlank || c == kTab; }

// Skips blanks and tabs from position at; returns the first other position (possibly length).
u32 SkipSpaces(const char* text, u32 at, u32 length) {
  while (at < length && IsSpace(text[at])) ++at;
  return at;
}

}  // namespace

u32 ScanOption(char* text, const char* keyword, u32 keywordLength, u8 wantsValue) {
  if (text == nullptr) return 0;

  // Fold the whole string to lower case in place and measure it.
  u32 length = 0;
  for (; text[length] != '\0'; ++length) {
    if (text[length] >= 'A' && text[length] <= 'Z') text[length] = static_cast<char>(text[length] + 0x20);
  }
  if (keywordLength > length) return 0;

  u32 at = SkipSpaces(text, 0, length);
  if (at == length) return 0;

  // Plain substring search; the first occurrence decides and word boundaries do not matter.
  // The comparison never reads past the terminating zero: a keyword that does not fit in what is
  // left of the text cannot match there.
  for (;; ++at) {
    if (length - at < keywordLength) return 0;
    u32 i = 0;
    while (i < keywordLength && text[at + i] == keyword[i]) ++i;
    if (i == keywordLength) break;
  }
  if (!wantsValue) return 1;

  at = SkipSpaces(text, at + keywordLength, length);
  if (at == length || text[at] != '=') return 0;
  at = SkipSpaces(text, at + 1, length);
  if (at == length) return 0;

  // Decimal digits up to a blank, a tab or the end; 32-bit arithmetic that wraps.
  u32 value = 0;
  for (; at < length; ++at) {
    const char c = text[at];
    if (IsSpace(c)) return value;
    if (c < '0' || c > '9') return 0;
    value = value * 10u + static_cast<u32>(c - '0');
  }
  return value;
}

void ReadOptions(AdapterExtension* ext, char* argumentString, TuningRequest* request) {
  const u32 mmio = ScanOption(argumentString, "mmio", 4, 0);
  const u32 pio16 = ScanOption(argumentString, "pio16", 5, 0);
  const u32 pio32 = ScanOption(argumentString, "pio32", 5, 0);
  ext->NoMultiple = ScanOption(argumentString, "nomult", 6, 0);
  u32 limit = ScanOption(argumentString, "mult", 4, 1);
  ext->NoInterrupt = static_cast<u8>(ScanOption(argumentString, "noint", 5, 0));
  ext->BurstMode = static_cast<u8>(ScanOption(argumentString, "burst", 5, 0));
  const u32 noTiming = ScanOption(argumentString, "ns", 2, 0);

  // The multiple-block probe doubles from 2 and needs an even, non-zero bound.
  if ((limit & 1) != 0) limit = 8;
  if (limit == 0) limit = 8;
  ext->MultipleLimit = limit;

  request->RequestedMode = kNoRequestedMode;
  if (pio16 != 0) request->RequestedMode = kModePio16;
  if (pio32 != 0) request->RequestedMode = kModePio32;
  if (mmio != 0) request->RequestedMode = kModeMmio;
  request->TimingAllowed = noTiming != 0 ? 0 : 1;

  u32 speed = 0;
  if (ScanOption(argumentString, "mmspd", 5, 0) != 0) {
    speed = ScanOption(argumentString, "mmspd", 5, 1);
    if (speed > 3) speed = 3;
  }
  request->WindowSpeedOption = speed;
}
