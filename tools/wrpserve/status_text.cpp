// The server's words for sense data, on the tools' shared SCSI names.
#include "status_text.h"

#include <fmt/format.h>

#include "tools/common/scsi_names.h"

namespace wrpserve {

namespace {

constexpr std::size_t kFixedSenseBytes = 14;  // through the qualifier, byte 13

// Fixed-format sense with its additional sense code and qualifier; anything shorter says nothing.
std::optional<scsi::Sense> Usable(const std::vector<std::uint8_t>& sense) {
  if (sense.size() < kFixedSenseBytes) return std::nullopt;
  return scsi::ParseSense(sense);
}

}  // namespace

std::uint8_t SenseKey(const std::vector<std::uint8_t>& sense) {
  const auto s = Usable(sense);
  return s ? s->key : 0;
}

std::uint8_t SenseAsc(const std::vector<std::uint8_t>& sense) {
  const auto s = Usable(sense);
  return s ? s->asc : 0;
}

std::string SenseText(const std::vector<std::uint8_t>& sense) {
  const auto s = Usable(sense);
  if (!s) return "no usable sense data";
  std::string text = fmt::format("sense key {}, ASC/ASCQ {:02X}/{:02X}", scsi::SenseKeyName(s->key), s->asc, s->ascq);
  if (const char* words = scsi::FindAdditionalSense(s->asc, s->ascq)) text += fmt::format(" ({})", words);
  return text;
}

}  // namespace wrpserve
