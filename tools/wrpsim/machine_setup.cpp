/*
 * Lays the command line's overrides over a machine description while it is still JSON, then parses
 * the result, builds the machine and prepares an oracle that knows the medium independently of the
 * simulated device. EffectiveDescription does the merging and builds nothing; BuildMachine calls
 * it and works only from its result. Medium paths have to be absolute by the time the JSON is
 * parsed, because the parser is given no base folder. Overrides that do not fit the machine are
 * thrown as UsageError, while oddities in an image that still allow a run are collected as
 * warnings.
 */
#include "machine_setup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sim/devices/block_image.h"
#include "sim/devices/cd_image.h"
#include "tools/common/default_machine.h"
#include "tools/common/text.h"

namespace wrpsim {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads a file in up to three passes: a parse that only checks the syntax, so that broken JSON
// becomes a UsageError; the real loader, which judges the contents; and a last parse whose JSON is
// returned for editing. The final `true` of each parse call lets descriptions contain comments.
json LoadDescriptionText(const std::string& file) {
  if (file.empty()) return json::parse(tools::DefaultMachineText(), nullptr, true, true);
  try {
    // With an error code the test does not throw: a missing file just leaves the stream closed,
    // and the loader below reports it.
    std::error_code ec;
    std::ifstream text;
    if (fs::is_regular_file(file, ec)) text.open(file);  // a FIFO is for the loader to refuse
    if (text.is_open()) {
      [[maybe_unused]] const json checked = json::parse(text, nullptr, true, true);
    }
  } catch (const json::parse_error& e) {
    // The library's messages begin with a bracketed tag such as "[json.exception.parse_error.101]
    // "; the text after the first "] " is kept, or the whole message when there is none.
    const std::string why = e.what();
    throw UsageError(fmt::format("--machine {}: not a machine description: it is not JSON ({})", file,
                                 why.substr(why.find("] ") == std::string::npos ? 0 : why.find("] ") + 2)));
  } catch (const json::exception&) {  // JSON with a value out of range: the loader below names it
  }
  sim::load_machine_description(file);  // refuses what cannot be loaded, naming the file and why
  std::ifstream in(file);
  return json::parse(in, nullptr, true, true);
}

bool HasCards(const json& j) { return j.contains("cards") && j["cards"].is_array(); }

// A card's device entry, made an empty object (the default device) when missing, so that the
// command line's changes have somewhere to go.
json& DeviceOf(json& j, std::size_t adapter) {
  // On a mutable value, operator[] adds a missing key as null and pads an array that is too short,
  // so the adapter number must have been checked against CardCount first.
  json& device = HasCards(j) ? j["cards"][adapter]["device"] : j["device"];
  if (device.is_null()) device = json::object();
  return device;
}

// A missing device, passed as the null value JobDevice returns, counts as a CD-ROM, just like a
// device without a kind.
std::string DeviceKindText(const json& device) {
  if (!device.is_object() || !device.contains("kind")) return "cdrom";
  return device["kind"].get<std::string>();
}

// A medium without a kind, or no medium at all, counts as generated; EffectiveDescription relies
// on this to decide whether a block count may be applied.
std::string MediumKindText(const json& device) {
  if (!device.is_object() || !device.contains("medium") || !device["medium"].contains("kind")) return "generated";
  return device["medium"]["kind"].get<std::string>();
}

// Medium paths made absolute, so the printed description works from any folder.
void AbsolutePaths(json& medium, const fs::path& base) {
  // A description without a medium path, such as one with a generated medium, is left as it is.
  if (!medium.is_object() || !medium.contains("path") || !medium["path"].is_string()) return;
  fs::path p(medium["path"].get<std::string>());
  // A relative path is taken from the description's folder; with an empty base, fs::absolute takes
  // it from the working directory instead. Run from /work with base "machines", "../cd.iso"
  // becomes /work/machines/../cd.iso and then /work/cd.iso.
  if (p.is_relative() && !base.empty()) p = base / p;
  medium["path"] = fs::absolute(p).lexically_normal().string();
}

// The options the machine gives the driver: the top-level key, else the first adapter's (on a
// machine of cards, the job's card's).
std::string CurrentOptions(const json& j, std::size_t adapter) {
  // For adapter 0 a top-level "options" key wins over the card's own. This must agree with the
  // place EffectiveDescription writes to, or changed options would start from the wrong string.
  if (HasCards(j) && !(adapter == 0 && j.contains("options"))) {
    const json& card = j["cards"][adapter];
    if (card.contains("adapter") && card["adapter"].contains("options") && card["adapter"]["options"].is_string())
      return card["adapter"]["options"].get<std::string>();
    // A later card without options of its own has none; falling through would hand it the first
    // adapter's.
    if (adapter != 0) return "";
  }
  if (j.contains("options") && j["options"].is_string()) return j["options"].get<std::string>();
  if (j.contains("adapters") && j["adapters"].is_array() && !j["adapters"].empty() &&
      j["adapters"][0].contains("options") && j["adapters"][0]["options"].is_string())
    return j["adapters"][0]["options"].get<std::string>();
  return "";
}

// ISO 9660: a primary volume descriptor ("CD001", type 1) at sector 16 names the volume.
void RecogniseIso9660(const std::string& path, std::uint32_t sector, std::uint32_t user_offset, ImageInfo& info) {
  // info changes only when the descriptor is found; a file that is missing or too short fails the
  // read and leaves it alone.
  std::ifstream in(path, std::ios::binary);
  std::uint8_t pvd[2048] = {};
  // The sector size and the offset of the user data within a sector select the layout: 16 * 2048 +
  // 0 = 32768 for a plain image, 16 * 2352 + 16 = 37648 for raw sectors.
  in.seekg(static_cast<std::streamoff>(16) * sector + user_offset);
  if (!in.read(reinterpret_cast<char*>(pvd), sizeof pvd)) return;
  if (pvd[0] != 1 || std::string(reinterpret_cast<const char*>(pvd + 1), 5) != "CD001") return;
  info.iso9660 = true;
  // The volume name is a fixed field of 32 characters, so its padding is stripped from the end.
  std::string label(reinterpret_cast<const char*>(pvd + 40), 32);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
  info.volume_label = label;
}

// The size of a file or a block device (whose size is where its end is).
std::uint64_t SizeOf(const std::string& path) {
  // The stream opens positioned at its end, so the position is the size. When the open fails tellg
  // gives -1, and the caller sees 0, the same as for an empty file.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto end = in.tellg();
  return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

// A disk given an image takes the image's size, with the geometry that covers the most of it.
void FitGeometry(json& device, std::uint64_t blocks) {
  // Zero blocks are raised to one, here and in the capacity, so an empty image still describes a
  // disk. The capacity keeps the exact count even where the cylinders, heads and sectors multiply
  // to less.
  const sim::DiskGeometry g = sim::disk_geometry_for(std::max<std::uint64_t>(blocks, 1));
  device["heads"] = g.heads;
  device["sectors"] = g.sectors;
  device["cylinders"] = std::max<std::uint16_t>(g.cylinders, 1);
  device["capacity"] = std::max<std::uint64_t>(blocks, 1);
}

// The lambda holds a share of the disc, which therefore lives as long as any copy of the oracle.
// On false, out is already resized but only partly filled, so its contents must not be used.
MediumOracle CdOracle(std::shared_ptr<sim::CdImage> reference) {
  return [reference](std::uint32_t lba, std::uint32_t count, std::vector<std::uint8_t>& out) {
    // The count is widened before multiplying: 2097152 sectors of 2048 bytes are 2^32 bytes, which
    // no longer fits 32 bits.
    out.resize(std::size_t{count} * sim::kCdUserData);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!reference->read_user(lba + i, out.data() + std::size_t{i} * sim::kCdUserData)) return false;
    }
    return true;
  };
}

// Works like CdOracle, including the shared ownership and the partly filled buffer on false, but
// takes the block size from the image.
MediumOracle BlockOracle(std::shared_ptr<sim::BlockImage> reference) {
  return [reference](std::uint32_t lba, std::uint32_t count, std::vector<std::uint8_t>& out) {
    const std::uint32_t size = reference->block_size();
    out.resize(std::size_t{count} * size);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!reference->read(lba + i, out.data() + std::size_t{i} * size)) return false;
    }
    return true;
  };
}

// The blocks of a generated tape: each stamped with its record number (filemarks count).
MediumOracle TapeOracle() {
  // Nothing is stored or opened: the expected bytes are computed from the position alone, in
  // records of 512 bytes, so this oracle has an answer for every position.
  return [](std::uint32_t position, std::uint32_t count, std::vector<std::uint8_t>& out) {
    out.resize(std::size_t{count} * 512);
    for (std::uint32_t i = 0; i < count; ++i) sim::stamp_block(position + i, 512, out.data() + std::size_t{i} * 512);
    return true;
  };
}

}  // namespace

std::string MachinesFolder() { return WRPSIM_MACHINES_DIR; }

// Unlike DeviceOf this adds nothing to the description. The null value is static so that the
// returned reference stays valid; otherwise it points into j, which must outlive it.
const json& JobDevice(const json& j, std::size_t adapter) {
  static const json none;
  if (HasCards(j)) return adapter < j["cards"].size() && j["cards"][adapter].contains("device") ? j["cards"][adapter]["device"] : none;
  return j.contains("device") ? j["device"] : none;
}

// A description without cards counts as one card, so adapter 0 is its only valid choice.
std::size_t CardCount(const json& j) { return HasCards(j) ? j["cards"].size() : 1; }

json EffectiveDescription(const SetupOptions& o) {
  json j = LoadDescriptionText(o.machine_file);
  const fs::path base = o.machine_file.empty() ? fs::path() : fs::path(o.machine_file).parent_path();
  const std::string where = o.machine_file.empty() ? "the default machine" : o.machine_file;
  if (o.adapter >= CardCount(j))
    throw UsageError(CardCount(j) == 1 ? fmt::format("--adapter {}: {} has one card, adapter 0", o.adapter, where)
                                       : fmt::format("--adapter {}: {} has adapters 0 to {}", o.adapter, where,
                                                     CardCount(j) - 1));
  // Every card's paths are resolved, not just the job's, since the whole machine is built later
  // without a base folder. A device that is missing is skipped, because DeviceOf would create it.
  for (std::size_t i = 0; i < CardCount(j); ++i) {
    if (!JobDevice(j, i).is_object()) continue;
    json& device = DeviceOf(j, i);
    for (const char* m : {"medium", "second_medium"}) {
      if (device.contains(m)) AbsolutePaths(device[m], base);
    }
  }
  // The kind is copied out before DeviceOf may create the entry; a missing device reads as "cdrom"
  // either way.
  const std::string device = DeviceKindText(JobDevice(j, o.adapter));
  json& job_device = DeviceOf(j, o.adapter);
  if (!o.format.empty() && o.image.empty()) throw UsageError("--format applies to an image given with --image");
  if (!o.image.empty()) {
    json medium;
    if (device == "cdrom") {
      medium = {{"kind", o.format == "raw2352" ? "bin" : "iso"}};
    } else if (device == "disk") {
      if (!o.format.empty())
        throw UsageError(fmt::format("--format {} applies to a CD-ROM's image; {} holds a disk", o.format, where));
      medium = {{"kind", "file"}, {"writable", o.image_writable}};
      // Whole 512-byte blocks only: an image of 1000000 bytes gives 1953 blocks, and its last 64
      // bytes are left out.
      FitGeometry(job_device, SizeOf(o.image) / 512);
    } else {
      throw UsageError(fmt::format("--image does not apply to {}: its device is a {}", where,
                                   device == "tape" ? "tape, whose cartridge comes from \"contents\"" : "none (an empty slot)"));
    }
    // This path comes from the command line, so it is relative to the working directory and not to
    // the description's folder.
    medium["path"] = fs::absolute(o.image).lexically_normal().string();
    // The machine's name describes the medium actually read.
    if (j.contains("name") && j["name"].is_string())
      j["name"] = j["name"].get<std::string>() + "; medium replaced by --image " + o.image;
    // The kind may only have been assumed until now; writing it down makes the description
    // explicit. The new medium replaces the old one whole, so none of its keys survive.
    job_device["kind"] = device;
    job_device["medium"] = medium;
  } else if (o.image_writable && device == "disk" && MediumKindText(job_device) == "file") {
    // Without a new image, the writable flag reaches a disk whose description already names a
    // file, and is ignored elsewhere.
    job_device["medium"]["writable"] = true;
  }
  if (o.blocks) {
    // An image given as well has already replaced the medium above; testing for it first lets the
    // message blame --image and not the description.
    if (!o.image.empty() || (MediumKindText(job_device) != "generated"))
      throw UsageError(fmt::format("--blocks sets the size of a generated medium; {} has a medium from a file", 
                                   o.image.empty() ? where : "--image"));
    if (j.contains("name") && j["name"].is_string())
      j["name"] = j["name"].get<std::string>() + fmt::format("; medium replaced by one of {} generated blocks (--blocks)", *o.blocks);
    if (device == "cdrom") {
      // The generated disc becomes a single data track of that many sectors, whatever tracks the
      // description listed.
      job_device["medium"] = {{"kind", "generated"}, {"tracks", json::array({{{"kind", "data"}, {"sectors", *o.blocks}}})}};
    } else if (device == "disk") {
      FitGeometry(job_device, *o.blocks);  // the description's geometry would reach past the blocks
    } else {
      throw UsageError(fmt::format("--blocks does not apply to {}: its device is a {}", where, device));
    }
  }
  // On a machine of cards the options go to the job's card; elsewhere to the top-level key.
  json& options = HasCards(j) && (o.adapter != 0 || !j.contains("options")) ? j["cards"][o.adapter]["adapter"]["options"]
                                                                            : j["options"];
  if (o.options) options = *o.options;
  // Command-line options come first as the starting string, then the machine's own, so the other
  // options are kept. Binding the reference above may just have created the key as null, which
  // CurrentOptions passes over because it accepts strings only.
  if (o.noint) options = tools::WithNoint(o.options.value_or(CurrentOptions(j, o.adapter)));
  return j;
}

Setup BuildMachine(const SetupOptions& o) {
  Setup s;
  s.effective = EffectiveDescription(o);
  s.machine_path = o.machine_file;
  sim::MachineDescription d;
  try {
    // The empty base folder is enough because EffectiveDescription made the medium paths absolute.
    d = sim::parse_machine_description(s.effective, {});
  } catch (const std::invalid_argument& e) {  // an override the machine does not take, e.g. --blocks 0
    throw UsageError(e.what());
  }
  d.machine.keep_logs = false;  // memory flat in the medium's size: the job reads neither log
  // Set on the parsed description, so s.effective does not show this override.
  if (!o.driver_file.empty()) d.machine.driver_file = o.driver_file;
  // The device of the job's card (checked against the cards above).
  const sim::DeviceDescription& device = o.adapter == 0 ? d.device : d.more_devices.at(o.adapter - 1);
  s.device = device.kind;
  s.machine = sim::build_machine(d);
  s.name = d.name.empty() ? "machine" : d.name;
  if (!o.machine_file.empty()) s.name += fmt::format(" ({})", o.machine_file);

  const sim::MediumDescription& medium = device.medium;
  // Only a medium that comes from a file has a path; a generated one has no image to describe.
  if (!medium.path.empty()) {
    ImageInfo info;
    info.path = medium.path;
    info.bytes = SizeOf(medium.path);
    info.block_length = medium.kind == sim::MediumDescription::Kind::Bin   ? sim::kCdRawSector
                        : medium.kind == sim::MediumDescription::Kind::Iso ? sim::kCdUserData
                                                                           : 512;
    info.blocks = info.bytes / info.block_length;
    if (device.kind == sim::DeviceKind::Cdrom) {
      RecogniseIso9660(medium.path, info.block_length, info.block_length == sim::kCdRawSector ? 16 : 0, info);
      // Before merely warning, a raw image without a descriptor is probed again as 2048-byte
      // sectors. A match proves the wrong format was chosen, and the run is refused. The probe
      // fills its own ImageInfo, so info is not altered by it.
      ImageInfo plain;
      if (!info.iso9660 && info.block_length == sim::kCdRawSector &&
          (RecogniseIso9660(medium.path, sim::kCdUserData, 0, plain), plain.iso9660)) {
        throw UsageError(fmt::format("--format raw2352 expects raw 2352-byte sectors, and {} is a plain ISO 9660 image "
                                     "of 2048-byte sectors: leave out --format raw2352", medium.path));
      }
      if (!info.iso9660) {
        s.warnings.push_back(fmt::format("{} is not an ISO 9660 image (no volume descriptor at sector 16): it is read "
                                         "as raw {}-byte sectors", medium.path, info.block_length));
      }
    }
    if (info.bytes % info.block_length) {
      s.warnings.push_back(fmt::format("{} is {} bytes, not a whole number of {}-byte blocks: the last {} bytes are "
                                       "not part of the medium", medium.path, info.bytes, info.block_length,
                                       info.bytes % info.block_length));
    }
    if (device.kind == sim::DeviceKind::Disk && !device.disk.removable) {
      // Widened first so that the product cannot wrap at 32 bits. A geometry of 100 x 16 x 63
      // reaches 100800 blocks; with an image of 101000, blocks 100800 to 100999 are reported as
      // out of reach.
      const std::uint64_t reach = std::uint64_t{device.disk.cylinders} * device.disk.heads * device.disk.sectors;
      if (reach < info.blocks) {
        s.warnings.push_back(fmt::format("{}: blocks {} to {} lie beyond the disk's geometry ({} x {} x {}) and "
                                         "cannot be reached", medium.path, reach, info.blocks - 1,
                                         device.disk.cylinders, device.disk.heads, device.disk.sectors));
      }
    }
    s.image = info;
  }
  // Where no case sets an oracle, it stays empty and the job compares nothing: an empty slot, a
  // unit without a medium, or a CD-ROM unit number above 1.
  switch (device.kind) {
    case sim::DeviceKind::Cdrom:
      if (o.lun == 1) {  // a two-unit drive's second disc
        if (device.second_medium.kind != sim::MediumDescription::Kind::None)
          s.oracle = CdOracle(sim::build_disc(device.second_medium, {}));
      } else if (o.lun == 0 && medium.kind != sim::MediumDescription::Kind::None) {
        s.oracle = CdOracle(sim::build_disc(medium, {}));
      }
      break;
    case sim::DeviceKind::Disk:
      if (medium.kind == sim::MediumDescription::Kind::File) {
        // The job's own second view of the image: the disk already holds its lock.
        s.oracle = BlockOracle(std::make_shared<sim::FileImage>(medium.path, 512, false, std::nullopt,
                                                                sim::ImageLock::None));
        s.medium_writable = medium.writable || medium.create_blocks != 0;
      } else if (medium.kind == sim::MediumDescription::Kind::Generated) {
        // A capacity of 0 means none was given, and the size then follows from the geometry.
        const std::uint64_t blocks = device.disk.capacity
                                         ? device.disk.capacity
                                         : std::uint64_t{device.disk.cylinders} * device.disk.heads * device.disk.sectors;
        s.oracle = BlockOracle(std::make_shared<sim::StampedImage>(blocks, 512, false));
        s.medium_writable = !device.disk.write_protected;
      }
      break;
    case sim::DeviceKind::Tape:
      s.oracle = TapeOracle();
      break;
    case sim::DeviceKind::None:
      break;
  }
  return s;
}

}  // namespace wrpsim
