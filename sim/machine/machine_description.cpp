// Reading a machine description from JSON, and building the machine it describes.
#include "sim/machine/machine_description.h"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "sim/host/host_json.h"
#include "sim/host/inf_file.h"
#include "sim/platform/timing_json.h"

namespace sim {

namespace {

using nlohmann::json;

// Reads a machine description from JSON and builds the machine from it in two separate stages.
// load_machine_description opens and parses the file, and parse_machine_description fills a
// MachineDescription through small readers that check type and range and pass the key's path down
// for messages. bad() ends the reading at the first wrong value with std::invalid_argument.
// build_machine then creates the Machine, applies the INF installation and inserts the devices,
// opening image files only at that point. Paths in the description are resolved against its base
// directory.
[[noreturn]] void bad(const std::string& what, const std::string& why) { throw std::invalid_argument(what + ": " + why); }

// Control characters and quotes of a key as given are shown escaped, so a message stays one line.
std::string escaped(const std::string& s) {
  std::string out;
  // Taken as unsigned char so that the bytes of UTF-8 text, 0x80 and up, pass through unchanged;
  // as negative values they would test below 0x20. A newline comes out as \x0A.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += fmt::format("\\{}", static_cast<char>(c));
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02X}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// Takes a JSON integer or a string of digits, and returns it only when it lies from lo to hi. A
// JSON number with a fraction or exponent, even 3.0, is refused. hi must not be negative, as it is
// also compared as an unsigned value.
std::int64_t integer(const json& v, const std::string& what, std::int64_t lo, std::int64_t hi) {
  const std::string range = fmt::format("a whole number from {} to {}", lo, hi);
  std::int64_t n = 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Compared before the cast to signed: 18446744073709551615 would turn into -1, which a range
    // that starts at -1 would accept.
    if (u > static_cast<std::uint64_t>(hi)) bad(what, fmt::format("{} is out of range: expected {}", u, range));
    n = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_string()) {
    const std::string text = v.get<std::string>();
    // Decimal, or hexadecimal after 0x; a leading zero is not octal ("036" is 36, as people write
    // sector counts and register offsets).
    // No blanks or plus sign, which the library's conversion would skip.
    const auto digit = [&](std::size_t i, bool hex) {
      // An index past the end gives a zero character, which is no digit, so an empty text and a
      // lone minus fail here. The unsigned char is needed because the ctype functions are
      // undefined for negative values.
      const auto c = static_cast<unsigned char>(i < text.size() ? text[i] : '\0');
      return hex ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
    };
    // The size test leaves a bare "0x" to the decimal branch, where the conversion stops after the
    // 0 and the length check refuses it.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // A minus is skipped here and applied after the conversion. It goes with decimal only: "-0x10"
    // converts just its 0, so 2 of 5 characters are used and it is refused.
    const std::size_t first = hex ? 2 : text[0] == '-' ? 1 : 0;
    std::size_t used = 0;
    try {
      if (digit(first, hex)) n = std::stoll(text.substr(first), &used, hex ? 16 : 10);
      // stoll counts from the substring, so the skipped prefix is added back: "-12" uses 2 digits
      // and the minus, 3 in all, which equals the text's size. When nothing was converted it stays
      // 0.
      if (used) used += first;
      if (text[0] == '-' && !hex) n = -n;
    } catch (const std::exception&) {
      // A number too large for 64 bits lands here, and the 0 makes the length check below report
      // it as a bad number.
      used = 0;
    }
    if (text.empty() || used != text.size()) bad(what, "bad number \"" + escaped(text) + "\": expected " + range);
  } else {
    bad(what, "expected " + range);
  }
  // The common check for all three forms; the unsigned form has so far been held only against hi.
  if (n < lo || n > hi) bad(what, fmt::format("{} is out of range: expected {}", n, range));
  return n;
}
// The default limit is T's own maximum, capped at that of int64_t because integer() takes signed
// bounds: 255 for uint8_t, 2^63 - 1 for uint64_t. A caller's own hi must fit T, or the cast would
// cut the value.
template <class T>
T unsigned_number(const json& v, const std::string& what,
                  std::uint64_t hi = std::min<std::uint64_t>(std::numeric_limits<T>::max(),
                                                             std::numeric_limits<std::int64_t>::max())) {
  return static_cast<T>(integer(v, what, 0, static_cast<std::int64_t>(hi)));
}
bool flag(const json& v, const std::string& what) {
  if (!v.is_boolean()) bad(what, "expected true or false");
  return v.get<bool>();
}
std::string text(const json& v, const std::string& what) {
  if (!v.is_string()) bad(what, "expected text");
  return v.get<std::string>();
}
// Durations: an hour of virtual time is far beyond any device's; larger values would only wrap
// the clock.
constexpr double kMaxMicros = 3600.0 * 1e6;
// Media sizes: a disc of 100 minutes at 75 sectors a second; a disk that LBA28 addresses; a
// cartridge the model keeps in memory (one record per block or filemark).
constexpr std::uint64_t kMaxDiscSectors = 100 * 60 * 75;
constexpr std::uint64_t kMaxDiskBlocks = 0x0FFFFFFF;
constexpr std::uint64_t kMaxTapeRecords = 1 << 20;
Nanos micros(const json& v, const std::string& what) {
  const char* range = "expected microseconds from 0 to 3600000000 (an hour)";
  if (!v.is_number()) bad(what, range);
  const double us = v.get<double>();
  // Written as a negated condition so that a NaN, for which both comparisons are false, is refused
  // as well.
  if (!(us >= 0 && us <= kMaxMicros)) bad(what, fmt::format("{} is out of range: {}", v.dump(), range));
  // Rounds to the nearest nanosecond: 0.0006 microseconds is 0.6 ns, and adding 0.5 before the cut
  // gives 1.
  return static_cast<Nanos>(us * 1000.0 + 0.5);
}
const json& array(const json& v, const std::string& what) {
  if (!v.is_array()) bad(what, "expected a list");
  return v;
}

// Calls field(key, value) for each key; refuses keys it does not know.
template <class F>
void fields(const json& j, const std::string& what, std::initializer_list<const char*> known, F&& field) {
  // The library's plain json type keeps an object's keys sorted by name, so the calls come in that
  // order and not in the file's. A handler therefore must not rely on one key having been seen
  // before another; checks that need several keys come after this call.
  if (!j.is_object()) bad(what, "expected an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    for (const char* k : known) ok = ok || it.key() == k;
    // Refusing a misspelt key here is what lets many callers end in a plain else for their last
    // key. A key added to a caller's list without a branch of its own would silently land in that
    // else.
    if (!ok) bad(what, "unknown key \"" + escaped(it.key()) + "\"");
    field(it.key(), it.value(), what + "." + it.key());
  }
}

void parse_timing(const json& j, const std::string& what, DeviceTiming& t) {
  // Writes just the keys given, so the times left out keep what the device's configuration starts
  // with.
  fields(j, what,
         {"power_on_us", "reset_us", "command_us", "identify_us", "access_us", "per_sector_us", "packet_drq_us",
          "positioning_us", "spin_up_us", "format_us", "eject_us", "chunk_turnaround_us"},
         [&](const std::string& k, const json& v, const std::string& w) {
           // Converted before the key is looked at, because every key of this object is a
           // duration.
           Nanos n = micros(v, w);
           if (k == "power_on_us") t.power_on = n;
           else if (k == "reset_us") t.reset = n;
           else if (k == "command_us") t.command = n;
           else if (k == "identify_us") t.identify = n;
           else if (k == "access_us") t.access = n;
           else if (k == "per_sector_us") t.per_sector = n;
           else if (k == "packet_drq_us") t.packet_drq = n;
           else if (k == "positioning_us") t.positioning = n;
           else if (k == "spin_up_us") t.spin_up = n;
           else if (k == "format_us") t.format = n;
           else if (k == "chunk_turnaround_us") t.chunk_turnaround = n;
           else t.eject = n;
         });
}

std::map<unsigned, std::uint16_t> parse_words(const json& j, const std::string& what) {
  std::map<unsigned, std::uint16_t> out;
  if (!j.is_object()) bad(what, "expected an object of word number to value");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    // The order of the tests matters: with at most three characters, all of them digits, stoul can
    // neither throw nor overflow. "255" passes and "256" is refused.
    if (key.empty() || key.size() > 3 || key.find_first_not_of("0123456789") != std::string::npos || std::stoul(key) > 255)
      bad(what, "word \"" + escaped(key) + "\" is not a word number 0-255");
    auto word = static_cast<unsigned>(std::stoul(key));
    // Leading zeros are allowed, so "007" and "7" are the same word. "7" sorts later, and its
    // value replaces the other.
    out[word] = unsigned_number<std::uint16_t>(it.value(), what + "." + it.key());
  }
  return out;
}

CdTrackKind track_kind(const json& v, const std::string& what) {
  std::string k = text(v, what);
  if (k == "data") return CdTrackKind::Mode1;
  if (k == "audio") return CdTrackKind::Audio;
  bad(what, "expected \"data\" or \"audio\"");
}

MediumDescription parse_medium(const json& j, const std::string& what) {
  MediumDescription m;
  fields(j, what, {"kind", "path", "writable", "create_blocks", "track", "tracks", "catalog", "isrc"},
         [&](const std::string& k, const json& v, const std::string& w) {
           if (k == "kind") {
             std::string s = text(v, w);
             if (s == "generated") m.kind = MediumDescription::Kind::Generated;
             else if (s == "file") m.kind = MediumDescription::Kind::File;
             else if (s == "iso") m.kind = MediumDescription::Kind::Iso;
             else if (s == "bin") m.kind = MediumDescription::Kind::Bin;
             else if (s == "none") m.kind = MediumDescription::Kind::None;
             else bad(w, "expected generated, file, iso, bin or none");
           } else if (k == "path") {
             m.path = text(v, w);
           } else if (k == "writable") {
             m.writable = flag(v, w);
           } else if (k == "create_blocks") {
             m.create_blocks = unsigned_number<std::uint64_t>(v, w, kMaxDiskBlocks);
           } else if (k == "track") {
             m.bin_track = track_kind(v, w);
           } else if (k == "tracks") {
             // Each track is held to the disc's limit by itself and the sum is checked after the
             // loop: two tracks of 300000 sectors pass singly, but their 600000 exceed the 450000
             // a disc holds.
             std::uint64_t sectors = 0;
             for (const json& t : array(v, w)) {
               CdTrack track;
               // The nested call gives each track the same refusal of unknown keys. The path ends
               // in [] without an index, so a message names the list and not which track is wrong.
               fields(t, w + "[]", {"kind", "sectors"}, [&](const std::string& tk, const json& tv, const std::string& tw) {
                 if (tk == "kind") track.kind = track_kind(tv, tw);
                 else track.length = unsigned_number<std::uint32_t>(tv, tw, kMaxDiscSectors);
               });
               if (track.length == 0) bad(w, "a track needs \"sectors\" above 0");
               m.tracks.push_back(track);
               sectors += track.length;
             }
             if (sectors > kMaxDiscSectors)
               bad(w, fmt::format("{} sectors in all: a disc holds at most {}", sectors, kMaxDiscSectors));
           } else if (k == "catalog") {
             m.catalog = text(v, w);
           } else {
             m.isrc = text(v, w);
           }
         });
  // Whether a path is needed depends on the kind, so the test waits until both keys have been
  // read. An empty path counts as none.
  if ((m.kind == MediumDescription::Kind::File || m.kind == MediumDescription::Kind::Iso ||
       m.kind == MediumDescription::Kind::Bin) && m.path.empty())
    bad(what, "this kind of medium needs a \"path\"");
  return m;
}

Fault parse_fault(const json& j, const std::string& what) {
  Fault f;
  // Fault's own kind field cannot tell a given kind from its initial one, so the key's presence is
  // kept apart.
  bool has_kind = false;
  fields(j, what, {"kind", "phase", "command", "ata_command", "skip", "times", "error", "asc", "ascq", "byte_count"},
         [&](const std::string& k, const json& v, const std::string& w) {
           if (k == "kind") {
             auto kind = fault_kind_from_name(text(v, w));
             // text() has already established that the value is a string, so reading it again for
             // the message cannot fail.
             if (!kind) bad(w, "unknown fault \"" + escaped(v.get<std::string>()) + "\"");
             f.kind = *kind;
             has_kind = true;
           } else if (k == "phase") {
             auto phase = fault_phase_from_name(text(v, w));
             if (!phase) bad(w, "expected command, packet, data or status");
             f.phase = *phase;
           } else if (k == "command") {
             // A null has the same effect as leaving the key out: the field keeps the value Fault
             // starts with. "times" below works alike.
             if (!v.is_null()) f.command = unsigned_number<std::uint8_t>(v, w);
           } else if (k == "ata_command") {
             f.ata_command = flag(v, w);
           } else if (k == "skip") {
             f.skip = unsigned_number<unsigned>(v, w);
           } else if (k == "times") {
             if (!v.is_null()) f.times = unsigned_number<unsigned>(v, w);
           } else if (k == "error") {
             f.error = unsigned_number<std::uint8_t>(v, w);
           } else if (k == "asc") {
             f.asc = unsigned_number<std::uint8_t>(v, w);
           } else if (k == "ascq") {
             f.ascq = unsigned_number<std::uint8_t>(v, w);
           } else {
             f.byte_count = unsigned_number<std::uint16_t>(v, w);
           }
         });
  if (!has_kind) bad(what, "a fault needs its \"kind\"");
  return f;
}

// The device's keys: which kinds take each one and what it sets.
using DeviceKinds = unsigned;
// One bit for each kind, so that a row of the key table can name several kinds in one number.
constexpr DeviceKinds kind_bit(DeviceKind k) { return 1u << static_cast<unsigned>(k); }
constexpr DeviceKinds kDiskOnly = kind_bit(DeviceKind::Disk), kCdromOnly = kind_bit(DeviceKind::Cdrom),
                      kTapeOnly = kind_bit(DeviceKind::Tape);
// kEveryKind does not include DeviceKind::None. A device of kind "none" therefore accepts its
// "kind" key and refuses all the others.
constexpr DeviceKinds kPacketKinds = kCdromOnly | kTapeOnly, kEveryKind = kDiskOnly | kPacketKinds;

// The configuration of the description's kind, given to `set`: of any kind, or of a packet device.
template <class F>
void on_config(DeviceDescription& d, F&& set) {
  // The configurations are different types, so set must be a generic lambda that touches only
  // members they share. Kind None would fall through to the tape; the key table keeps it from
  // getting here.
  if (d.kind == DeviceKind::Disk) set(d.disk);
  else if (d.kind == DeviceKind::Cdrom) set(d.cdrom);
  else set(d.tape);
}
template <class F>
void on_packet_config(DeviceDescription& d, F&& set) {
  // Anything but a CD-ROM is taken for a tape, so this belongs in rows marked kPacketKinds or
  // narrower. Under a disk's row it would quietly change the unused tape settings.
  if (d.kind == DeviceKind::Cdrom) set(d.cdrom);
  else set(d.tape);
}

std::vector<int> parse_tape_contents(const json& v, const std::string& w) {
  std::vector<int> contents;
  std::uint64_t records = 0;
  for (const json& n : array(v, w)) {
    // A negative entry is one filemark and any other is a run of that many blocks. Each entry is
    // bounded here, which also makes the cast to int lossless.
    contents.push_back(static_cast<int>(integer(n, w, -1, kMaxTapeRecords)));
    // A filemark takes one record: the list 10, -1, 5 counts 10 + 1 + 5 = 16. The 64-bit sum
    // leaves room for many entries at the limit of 1048576.
    records += contents.back() < 0 ? 1 : contents.back();
  }
  if (records > kMaxTapeRecords)
    bad(w, fmt::format("{} blocks and filemarks in all: at most {}", records, kMaxTapeRecords));
  return contents;
}

using Device = DeviceDescription;
using Value = const json&;
using Where = const std::string&;  // the key's path, for messages
// A row of the key table. set is a plain function pointer, so the lambdas in the table must
// capture nothing and get all they need as arguments; that also allows the table to be constexpr.
struct DeviceKey {
  const char* key;
  DeviceKinds kinds;
  void (*set)(Device& d, Value v, Where w);
};

// A new key needs just one row here, as parse_device finds keys by searching this table. A row's
// kinds decide who may use the key, and its set function does the checking and the storing.
constexpr DeviceKey kDeviceKeys[] = {
    {"kind", kEveryKind | kind_bit(DeviceKind::None), [](Device&, Value, Where) {}},  // read first
    {"medium", kEveryKind, [](Device& d, Value v, Where w) { d.medium = parse_medium(v, w); }},
    {"faults", kEveryKind, [](Device& d, Value v, Where w) {
       for (const json& f : array(v, w)) d.faults.push_back(parse_fault(f, w + "[]"));
     }},
    {"model", kEveryKind, [](Device& d, Value v, Where w) { on_config(d, [&](auto& c) { c.model = text(v, w); }); }},
    {"firmware", kEveryKind, [](Device& d, Value v, Where w) {
       on_config(d, [&](auto& c) { c.firmware = text(v, w); });
     }},
    {"serial", kEveryKind, [](Device& d, Value v, Where w) { on_config(d, [&](auto& c) { c.serial = text(v, w); }); }},
    {"identify_words", kEveryKind, [](Device& d, Value v, Where w) {
       on_config(d, [&](auto& c) { c.identify_words = parse_words(v, w); });
     }},
    {"timing", kEveryKind, [](Device& d, Value v, Where w) {
       on_config(d, [&](auto& c) { parse_timing(v, w, c.timing); });
     }},
    // Disks.
    // A disk of 0 cylinders has no blocks; one that reports them anyway is a faulty disk, which
    // identify_words describes.
    {"cylinders", kDiskOnly, [](Device& d, Value v, Where w) {
       d.disk.cylinders = static_cast<std::uint16_t>(integer(v, w, 1, 65535));
     }},
    {"heads", kDiskOnly, [](Device& d, Value v, Where w) {
       d.disk.heads = static_cast<std::uint16_t>(integer(v, w, 1, 16));
     }},
    {"sectors", kDiskOnly, [](Device& d, Value v, Where w) {
       d.disk.sectors = static_cast<std::uint16_t>(integer(v, w, 1, 255));
     }},
    {"removable", kDiskOnly, [](Device& d, Value v, Where w) { d.disk.removable = flag(v, w); }},
    {"lba", kDiskOnly, [](Device& d, Value v, Where w) { d.disk.lba = flag(v, w); }},
    {"max_multiple", kDiskOnly, [](Device& d, Value v, Where w) {
       d.disk.max_multiple = unsigned_number<std::uint8_t>(v, w);
     }},
    {"capacity", kDiskOnly, [](Device& d, Value v, Where w) {
       d.disk.capacity = unsigned_number<std::uint64_t>(v, w, kMaxDiskBlocks);
     }},
    {"write_protected", kDiskOnly, [](Device& d, Value v, Where w) { d.disk.write_protected = flag(v, w); }},
    {"bad_blocks", kDiskOnly, [](Device& d, Value v, Where w) {
       for (const json& b : array(v, w)) d.disk.bad_blocks.insert(unsigned_number<std::uint64_t>(b, w));
     }},
    {"refused_geometries", kDiskOnly, [](Device& d, Value v, Where w) {  // [[heads, sectors], ...]
       for (const json& g : array(v, w)) {
         // The shape is tested before the elements are read, because indexing a const json array
         // beyond its end is undefined behaviour and not an exception.
         if (!g.is_array() || g.size() != 2) bad(w, "expected [heads, sectors] pairs");
         d.disk.refused_geometries.emplace_back(unsigned_number<std::uint16_t>(g[0], w), unsigned_number<std::uint16_t>(g[1], w));
       }
     }},
    // Packet devices.
    {"word0", kPacketKinds, [](Device& d, Value v, Where w) {
       on_packet_config(d, [&](auto& c) { c.word0 = unsigned_number<std::uint16_t>(v, w); });
     }},
    {"vendor", kPacketKinds, [](Device& d, Value v, Where w) {
       on_packet_config(d, [&](auto& c) { c.vendor = text(v, w); });
     }},
    {"product", kPacketKinds, [](Device& d, Value v, Where w) {
       on_packet_config(d, [&](auto& c) { c.product = text(v, w); });
     }},
    {"revision", kPacketKinds, [](Device& d, Value v, Where w) {
       on_packet_config(d, [&](auto& c) { c.revision = text(v, w); });
     }},
    {"power_on_unit_attention", kPacketKinds, [](Device& d, Value v, Where w) {
       on_packet_config(d, [&](auto& c) { c.power_on_unit_attention = flag(v, w); });
     }},
    // CD-ROM drives.
    {"units", kCdromOnly, [](Device& d, Value v, Where w) {
       d.cdrom.units = static_cast<unsigned>(integer(v, w, 0, 2));
     }},
    {"page_code_in_cdb", kCdromOnly, [](Device& d, Value v, Where w) { d.cdrom.page_code_in_cdb = flag(v, w); }},
    {"read_ahead", kCdromOnly, [](Device& d, Value v, Where w) { d.cdrom.read_ahead = flag(v, w); }},
    {"buffer_sectors", kCdromOnly, [](Device& d, Value v, Where w) {
       d.cdrom.buffer_sectors = static_cast<std::uint32_t>(integer(v, w, 1, 4096));
     }},
    {"second_medium", kCdromOnly, [](Device& d, Value v, Where w) { d.second_medium = parse_medium(v, w); }},
    // Tape drives.
    {"contents", kTapeOnly, [](Device& d, Value v, Where w) { d.tape.contents = parse_tape_contents(v, w); }},
};

DeviceKind device_kind(const json& v, const std::string& what) {
  const std::string k = text(v, what);
  if (k == "disk") return DeviceKind::Disk;
  if (k == "cdrom") return DeviceKind::Cdrom;
  if (k == "tape") return DeviceKind::Tape;
  if (k == "none") return DeviceKind::None;
  bad(what, "expected disk, cdrom, tape or none");
}

// Which media each kind of device takes.
void check_medium(const DeviceDescription& d, const std::string& what) {
  using Kind = MediumDescription::Kind;
  // Called after all keys have been read, since the rules combine the medium with the kind and,
  // for disks, with "removable".
  const Kind m = d.medium.kind;
  if (d.kind == DeviceKind::Disk && m != Kind::Generated && m != Kind::File && m != Kind::None)
    bad(what + ".medium", "a disk takes a generated or file medium");
  if (d.kind == DeviceKind::Disk && m == Kind::None && !d.disk.removable)
    bad(what + ".medium", "only a removable disk can be without a medium");
  if (d.kind == DeviceKind::Cdrom && m == Kind::File) bad(what + ".medium", "a disc is an iso, bin or generated medium");
  if (d.kind == DeviceKind::Tape && m != Kind::Generated && m != Kind::None)
    bad(what + ".medium", "a tape's medium is generated from \"contents\" or none");
}

DeviceDescription parse_device(const json& j, const std::string& what) {
  DeviceDescription d;
  if (!j.is_object()) bad(what, "expected an object");
  // Read ahead of the loop because the kind decides which rows apply, while the loop meets keys in
  // sorted order: "cylinders" comes before "kind". Without the key, the kind DeviceDescription
  // starts with is used.
  if (j.contains("kind")) d.kind = device_kind(j["kind"], what + ".kind");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const DeviceKey* row = nullptr;
    for (const DeviceKey& k : kDeviceKeys) {
      // The name and the kind must both match, so "heads" on a CD-ROM drive finds no row and is
      // reported as unknown. The search runs to the end, so a later matching row would win over an
      // earlier one.
      if (it.key() == k.key && (k.kinds & kind_bit(d.kind))) row = &k;
    }
    if (!row) bad(what, "unknown key \"" + escaped(it.key()) + "\"");
    row->set(d, it.value(), what + "." + it.key());
  }
  check_medium(d, what);
  return d;
}

IoRange parse_range(const json& v, const std::string& what, std::uint32_t default_length) {
  // The short form: a bare number or numeric string is the start, and the length is the caller's
  // default. "0x320" for a command block means 0x320 with 8 ports.
  if (!v.is_object()) return IoRange{unsigned_number<std::uint32_t>(v, what), default_length};
  // An object builds a fresh range too. One with just "length" starts at 0 and does not keep the
  // start the adapter had before.
  IoRange r{0, default_length};
  fields(v, what, {"start", "length"}, [&](const std::string& k, const json& x, const std::string& w) {
    (k == "start" ? r.start : r.length) = unsigned_number<std::uint32_t>(x, w);
  });
  return r;
}

// The keys given change `a`; those left out keep its values.
AdapterConfig parse_adapter(const json& j, const std::string& what, AdapterConfig a = {}) {
  fields(j, what, {"command_block", "control_block", "interrupt_level", "options", "hardware_key", "device_node", "port_record_signature"},
         [&](const std::string& k, const json& v, const std::string& w) {
           // The lengths 8 and 2 apply whenever the block is given without one, whatever length
           // the incoming adapter had.
           if (k == "command_block") a.command_block = parse_range(v, w, 8);
           else if (k == "control_block") a.control_block = parse_range(v, w, 2);
           else if (k == "interrupt_level") a.interrupt_level = unsigned_number<std::uint32_t>(v, w);
           else if (k == "options") a.options = v.is_null() ? std::nullopt : std::optional<std::string>(text(v, w));
           else if (k == "hardware_key") a.hardware_key = text(v, w);
           else if (k == "device_node") a.device_node = unsigned_number<std::uint32_t>(v, w);
           else a.port_record_signature = flag(v, w);
         });
  return a;
}

void parse_card(const json& j, const std::string& what, CardConfig& c) {
  fields(j, what,
         {"power_up_delay_us", "burst_assist", "refuse_revival", "pattern_breaks_after", "removed_after",
          "trial_dword_port_reads_broken", "pattern_breaks_in_blocks"},
         [&](const std::string& k, const json& v, const std::string& w) {
           // Null takes the delay away, while leaving the key out keeps what c holds. The other
           // optional settings below follow the same rule.
           if (k == "power_up_delay_us") c.power_up_delay = v.is_null() ? std::nullopt : std::optional<Nanos>(micros(v, w));
           else if (k == "burst_assist") c.burst_assist = flag(v, w);
           else if (k == "refuse_revival") c.refuse_revival = flag(v, w);
           else if (k == "pattern_breaks_after")
             c.pattern_breaks_after = v.is_null() ? std::nullopt : std::optional(unsigned_number<std::uint64_t>(v, w));
           else if (k == "removed_after")
             c.removed_after = v.is_null() ? std::nullopt : std::optional(unsigned_number<std::uint64_t>(v, w));
           else if (k == "trial_dword_port_reads_broken") c.trial_dword_port_reads_broken = flag(v, w);
           else if (v.is_null()) c.pattern_breaks_in_blocks.reset();
           else {
             // Starts from a fresh PatternBlocks, so a part left out takes that type's initial
             // value and not one set earlier in c.
             CardConfig::PatternBlocks b;
             fields(v, w, {"every", "good"}, [&](const std::string& bk, const json& bv, const std::string& bw) {
               (bk == "every" ? b.every : b.good) = unsigned_number<std::uint64_t>(bv, bw);
             });
             c.pattern_breaks_in_blocks = b;
           }
         });
}

std::array<std::uint8_t, 16> parse_firmware(const json& v, const std::string& what) {
  std::array<std::uint8_t, 16> out{};
  if (v.is_string()) {  // 32 hex digits
    std::string s = v.get<std::string>();
    // Length and digits are checked first, so that the substr and stoul calls below cannot throw.
    if (s.size() != 32 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      bad(what, "expected 32 hex digits");
    // Two digits make one byte, in address order: a text that starts with EA5B gives out[0] = 0xEA
    // and out[1] = 0x5B.
    for (unsigned i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
    return out;
  }
  if (!v.is_array() || v.size() != 16) bad(what, "expected 16 bytes");
  for (unsigned i = 0; i < 16; ++i) out[i] = unsigned_number<std::uint8_t>(v[i], what);
  return out;
}

CardDescription parse_card_entry(const json& j, const std::string& what, std::size_t index) {
  // Starting from the defaults for this position lets an entry say only what differs. For index 1
  // they are ports 0x340 and 0x34E, IRQ 10 and socket 1.
  CardDescription c = default_card(index);
  // Kept for place_cards, which finds conflicts between cards later and puts this path at the
  // front of its messages.
  c.where = what;
  fields(j, what, {"adapter", "card", "card_window", "device", "controller", "socket", "window_speed"},
         [&](const std::string& k, const json& v, const std::string& w) {
           // Passing the adapter in keeps its other values: a second card that gives just an
           // interrupt level stays at 0x340.
           if (k == "adapter") c.adapter = parse_adapter(v, w, c.adapter);
           else if (k == "card") parse_card(v, w, c.card);
           else if (k == "card_window")
             c.card_window = v.is_null() ? std::nullopt : std::optional(unsigned_number<std::uint32_t>(v, w));
           else if (k == "device") c.device = parse_device(v, w);
           else if (k == "controller") c.controller = unsigned_number<unsigned>(v, w, 7);
           else if (k == "socket") c.socket = v.is_null() ? std::nullopt : std::optional(unsigned_number<unsigned>(v, w, 1));
           else c.window_speed = unsigned_number<std::uint8_t>(v, w);
         });
  return c;
}

std::filesystem::path resolve(const std::string& path, const std::filesystem::path& base) {
  std::filesystem::path p(path);
  // With no base directory, a relative path is left as it is and so depends on the process's
  // working directory.
  return p.is_absolute() || base.empty() ? p : base / p;
}

InstallDescription parse_install(const json& j, const std::string& what, const std::filesystem::path& base) {
  InstallDescription d;
  bool inf = false;
  fields(j, what, {"inf", "hardware_id", "hardware_key", "adapter_settings"},
         [&](const std::string& k, const json& v, const std::string& w) {
           // The comma expression records that the key was present along with its value, for the
           // check below.
           if (k == "inf") d.inf = resolve(text(v, w), base), inf = true;
           else if (k == "hardware_id") d.hardware_id = text(v, w);
           else if (k == "hardware_key") d.hardware_key = text(v, w);
           else d.adapter_settings = text(v, w);
         });
  if (!inf) bad(what, "an \"inf\" file");
  return d;
}

}  // namespace

MachineDescription parse_machine_description(const json& j, const std::filesystem::path& base_dir) {
  MachineDescription d;
  d.base_dir = base_dir;
  // The outer optional tells whether the key was given at all, the inner one whether it was text
  // or null. A given null must still clear the adapter's options at the end.
  std::optional<std::optional<std::string>> options;
  std::optional<std::vector<CardDescription>> cards;
  // Collected rather than refused at once, because the "cards" key that rules them out may be read
  // before or after them.
  std::vector<std::string> single_card_keys;
  fields(j, "machine",
         {"name", "options", "adapters", "card", "card_window", "firmware", "firmware_present", "record_accesses",
          "timing", "bus_timing", "host_services", "host", "controllers", "mapped_controllers", "device", "install",
          "cards"},
         [&](const std::string& k, const json& v, const std::string& w) {
           MachineConfig& m = d.machine;
           if (k == "adapters" || k == "card" || k == "card_window" || k == "device") single_card_keys.push_back(k);
           // The timing, host and controller conversions throw the library's own exceptions. They
           // are caught here to add the key's path; those from bad() are of another type and pass
           // through with the path they have.
           try {
             if (k == "name") d.name = text(v, w);
             else if (k == "cards") {
               // Four controllers of two sockets each are more than any PC of the time had.
               if (array(v, w).size() > 8) bad(w, fmt::format("{} cards: at most 8", v.size()));
               // Filled even for an empty list, so that cards being set means the key was present.
               cards.emplace();
               for (const json& c : array(v, w))
                 cards->push_back(parse_card_entry(c, fmt::format("{}[{}]", w, cards->size()), cards->size()));
               if (cards->empty()) bad(w, "at least one card");
             }
             else if (k == "options") options = v.is_null() ? std::nullopt : std::optional<std::string>(text(v, w));
             else if (k == "adapters") {
               // The configuration starts with one default adapter, which a given list replaces.
               // Each entry here begins from AdapterConfig's own values, not from the per-position
               // defaults that "cards" uses.
               m.adapters.clear();
               for (const json& a : array(v, w)) m.adapters.push_back(parse_adapter(a, w + "[]"));
               if (m.adapters.empty()) bad(w, "at least one adapter");
             } else if (k == "card") parse_card(v, w, m.card);
             else if (k == "card_window")
               m.card_window = v.is_null() ? std::nullopt : std::optional(unsigned_number<std::uint32_t>(v, w));
             else if (k == "firmware") m.firmware = parse_firmware(v, w);
             else if (k == "firmware_present") m.firmware_present = flag(v, w);
             else if (k == "record_accesses") m.record_accesses = flag(v, w);
             else if (k == "timing") m.timing = v.get<TimingFigures>();
             else if (k == "bus_timing") m.bus_timing = flag(v, w);
             else if (k == "host_services") m.host_services = flag(v, w);
             else if (k == "host") m.host = v.get<HostConfig>();
             else if (k == "controllers") m.controllers = v.get<std::vector<PcicConfig>>();
             else if (k == "mapped_controllers") m.mapped_controllers = v.get<std::vector<MappedControllerConfig>>();
             else if (k == "install") d.install = parse_install(v, w, base_dir);
             else d.device = parse_device(v, w);
           } catch (const json::exception& e) {
             bad(w, e.what());
           }
         });
  if (cards) {
    if (!single_card_keys.empty())
      bad("machine." + single_card_keys.front(), "a machine described by its \"cards\" gives each card's adapter, card, "
          "card_window and device in its entry there");
    // Done after all keys are read, because it adds to the controllers and host settings, and
    // reading those keys later would overwrite its work. contains() tells an empty controller list
    // from a missing one.
    place_cards(*cards, j.contains("controllers"), d);
  }
  // front() has an element to return: the list starts with one adapter, and both "adapters" and
  // "cards" refuse to be empty. Applied last, as either of them would have replaced the adapter;
  // the other adapters are not touched.
  if (options) d.machine.adapters.front().options = *options;
  // The first adapter must name the registry key that build_machine installs into, so this
  // replaces a hardware_key given in its own entry.
  if (d.install) d.machine.adapters.front().hardware_key = d.install->hardware_key;
  return d;
}

MachineDescription load_machine_description(const std::filesystem::path& file) {
  std::error_code ec;
  // The form with an error code is used so that a failing lookup gives the message below instead
  // of a filesystem exception.
  const auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status))
    throw std::runtime_error("cannot open machine description " + file.string() + ": no such file");
  if (!std::filesystem::is_regular_file(status))  // a folder, or a FIFO that would block
    throw std::runtime_error("machine description " + file.string() + ": not a regular file");
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot open machine description " + file.string());
  json j;
  try {
    j = json::parse(in, nullptr, true, true);  // comments allowed
  } catch (const json::exception& e) {  // syntax, and numbers such as 1e400 that overflow
    throw std::invalid_argument(file.string() + ": " + e.what());
  }
  try {
    // The file's own folder becomes the base, so a description and its images can be moved
    // together.
    return parse_machine_description(j, file.parent_path());
  } catch (const std::invalid_argument& e) {
    // Puts the file's name in front and keeps the exception type, so callers can still tell a bad
    // description from a file that could not be opened, which is a runtime_error.
    throw std::invalid_argument(file.string() + ": " + e.what());
  }
}

std::shared_ptr<CdImage> build_disc(const MediumDescription& m, const std::filesystem::path& base_dir) {
  std::shared_ptr<CdImage> disc;
  switch (m.kind) {
    case MediumDescription::Kind::None:
      return nullptr;
    case MediumDescription::Kind::Iso:
      disc = open_iso_image(resolve(m.path, base_dir).string());
      break;
    case MediumDescription::Kind::Bin:
      disc = open_bin_image(resolve(m.path, base_dir).string(), m.bin_track);
      break;
    default:
      // A generated disc without listed tracks gets a single data track of 8192 sectors.
      disc = make_stamped_cd(m.tracks.empty() ? std::vector<CdTrack>{{1, CdTrackKind::Mode1, 0, 8192}} : m.tracks);
      break;
  }
  // Reached by every kind that makes a disc, so the description's catalog and ISRC are also set on
  // discs opened from image files.
  disc->catalog = m.catalog;
  disc->isrc = m.isrc;
  return disc;
}

// Tries every head and sector count and keeps the geometry that covers the most blocks without
// exceeding the size asked for. For 2000 blocks, 16 heads of 63 sectors cover 1008, 16 of 62 cover
// 1984 with 2 cylinders, and 16 of 25 cover all 2000 with 5.
DiskGeometry disk_geometry_for(std::uint64_t blocks) {
  DiskGeometry best;
  for (std::uint16_t heads = 16; heads >= 1; --heads) {
    for (std::uint16_t sectors = 63; sectors >= 1; --sectors) {
      const std::uint64_t per_cylinder = std::uint64_t{heads} * sectors;
      // Rounded down, so blocks that fill no whole cylinder are left out, and capped to fit 16
      // bits. The largest result is 65535 * 16 * 63 = 66059280 blocks.
      const std::uint64_t cylinders = std::min<std::uint64_t>(blocks / per_cylinder, 65535);
      const DiskGeometry g{static_cast<std::uint16_t>(cylinders), heads, sectors};
      // Strictly greater, so among equal sizes the first one tried stays: the one with more heads,
      // then more sectors.
      if (g.blocks() > best.blocks()) best = g;
    }
  }
  return best;
}

std::unique_ptr<TaskFileDevice> build_device(const DeviceDescription& d, Clock& clock, const std::filesystem::path& base_dir) {
  std::unique_ptr<AtaDevice> device;
  switch (d.kind) {
    case DeviceKind::None:
      return nullptr;
    case DeviceKind::Disk: {
      // Stays null unless the medium is a file; AtaDisk is then built without an image.
      std::shared_ptr<BlockImage> image;
      if (d.medium.kind == MediumDescription::Kind::File) {
        std::optional<std::uint64_t> create;
        if (d.medium.create_blocks) create = d.medium.create_blocks;
        image = std::make_shared<FileImage>(resolve(d.medium.path, base_dir).string(), 512, d.medium.writable, create);
      }
      auto disk = std::make_unique<AtaDisk>(clock, d.disk, image);
      // The disk is built first and its medium taken out afterwards. check_medium lets only
      // removable disks get here without one.
      if (d.medium.kind == MediumDescription::Kind::None) disk->eject_medium();
      device = std::move(disk);
      break;
    }
    case DeviceKind::Cdrom:
      device = std::make_unique<CdromDrive>(clock, d.cdrom, build_disc(d.medium, base_dir), build_disc(d.second_medium, base_dir));
      break;
    case DeviceKind::Tape: {
      // Copied because the description is const and may be used to build another machine.
      TapeConfig c = d.tape;
      if (d.medium.kind == MediumDescription::Kind::None) c.medium_present = false;
      device = std::make_unique<TapeDrive>(clock, c);
      break;
    }
  }
  // Shared by all kinds, in the order listed. Kind None has returned already, so device is not
  // null here.
  for (const auto& f : d.faults) device->faults.add(f);
  return device;
}

std::unique_ptr<Machine> build_machine(const MachineDescription& d) {
  // Comes first, as the steps below work on the machine's own registry and clock. The Machine
  // takes a copy of the configuration, so the description itself is unchanged.
  auto machine = std::make_unique<Machine>(d.machine);
  if (d.install) {
    // Only the INF's own errors are reworded as an installation failure; others leave as they are.
    // In either case the half-built machine is destroyed by its unique_ptr.
    try {
      install_inf(machine->host.registry, InfFile::read_file(d.install->inf.string()), d.install->hardware_id,
                  d.install->hardware_key);
    } catch (const InfError& e) {
      throw std::runtime_error(std::string("install: ") + e.what());
    }
    if (d.install->adapter_settings)
      machine->host.registry.set(kRegLocalMachine, d.install->hardware_key, "AdapterSettings",
                                 RegistryValue::string(*d.install->adapter_settings));
  }
  // The device is given this machine's clock, so it must not be used after the machine is gone. A
  // null result, for kind "none", leaves the slot alone.
  if (auto device = build_device(d.device, machine->platform.clock, d.base_dir)) machine->insert_device(std::move(device));
  // more_devices[i] belongs to card i + 1, as card 0 has d.device. The second bound stops the loop
  // when the machine has fewer cards than the description has devices.
  for (std::size_t i = 0; i < d.more_devices.size() && i + 1 < machine->card_count(); ++i)
    if (auto device = build_device(d.more_devices[i], machine->platform.clock, d.base_dir))
      machine->insert_device_at(i + 1, std::move(device));
  return machine;
}

}  // namespace sim
