#include "fuzz/support/setup.h"

#include <cstdio>

#include "tests/support/machine_parts.h"
#include "sim/machine/tuned_pc.h"
#include "driver/miniport/adapter.h"

namespace fuzz {

namespace {

constexpr u8 kOpcodes[] = {0x00, 0x03, 0x08, 0x0A, 0x12, 0x15, 0x1A, 0x1B, 0x1E, 0x25, 0x28, 0x2A, 0x2B,
                           0x2E, 0x2F, 0x35, 0x42, 0x43, 0x4A, 0x55, 0x5A, 0xA8, 0xAA, 0xB9, 0xBE, 0xBB};

u8 CdbLengthOf(u8 opcode) {
  switch (opcode >> 5) {
    case 0: return 6;
    case 1: case 2: return 10;
    case 4: return 16;
    default: return 12;
  }
}

}  // namespace

std::string OptionsFrom(Input& in) {
  const u8 b = in.byte();
  if (b == 0xFF) return in.text(48);  // free text
  std::string o;
  static const char* const kModes[] = {"", "pio16 ", "pio32 ", "mmio "};
  o += kModes[b & 3];
  if (b & 0x04) o += "noint ";
  if (b & 0x08) o += "burst ";
  if (b & 0x10) o += "nomult ";
  if (b & 0x20) o += "mult=" + std::to_string(in.byte()) + " ";
  if (b & 0x40) o += "ns ";
  if (b & 0x80) o += "mmspd=" + std::to_string(in.byte() & 7) + " ";
  return o;
}

sim::MachineConfig MachineFrom(Input& in, const std::string& options) {
  const u8 kind = in.byte();
  sim::MachineConfig m;
  if ((kind & 0x0F) == 0x0F) {
    sim::TunedPcOptions t;
    t.options = options;
    t.cirrus = (kind & 0x10) != 0;
    m = sim::tuned_pc(t);
    // "Flags" chooses the trials: the fuzzer mostly keeps them short.
    char flags[9];
    std::snprintf(flags, sizeof(flags), "%08x", static_cast<unsigned>(in.byte()));
    m.host.registry = std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\RVQ\\WRP2718]\n\"Flags\"=dword:") +
                      flags + "\n";
  } else {
    m.adapters[0].options = options;
  }
  m.keep_logs = false;  // millions of runs: nothing kept that the oracle does not read
  if (kind & 0x20) m.firmware[3] = 0x80;  // the firmware of the machines that force a geometry
  if (kind & 0x40) m.bus_timing = false;
  return m;
}

void ForceModeFrom(Input& in, sim::Machine& m) {
  const u8 choice = in.byte();
  if (choice < 0xC0) return;  // the mode discovery chose
  test::UseTransferMode(m, choice % 3);
}

std::unique_ptr<sim::Request> RequestFrom(Input& in, u32 block_size, bool short_lists) {
  sim::RequestShape s;
  const u8 kind = in.byte();
  if (kind >= 0xF8) {
    static const u8 kFunctions[] = {SRB_FUNCTION_ABORT_COMMAND, SRB_FUNCTION_RESET_BUS, 0x02, 0x05, 0x13, 0x10, 0x20};
    s.function = kFunctions[(kind & 7) % 7];
    s.timeout_seconds = 1 + in.below(30);
    return std::make_unique<sim::Request>(s);
  }
  const u8 opcode = (kind & 0x80) ? in.byte() : kOpcodes[kind % sizeof(kOpcodes)];
  const u8 cdb_length = (kind & 0x40) ? static_cast<u8>(in.below(17)) : CdbLengthOf(opcode);
  s.cdb.assign(cdb_length, 0);
  if (cdb_length) s.cdb[0] = opcode;
  // Fields: the input fills the CDB after its operation code, blocks kept small.
  for (u8 i = 1; i < cdb_length; ++i) s.cdb[i] = in.byte();
  u32 blocks = 0;
  if (ReadsMedium(opcode) || WritesMedium(opcode)) {
    blocks = 1 + in.below(opcode == 0x08 || opcode == 0x0A ? 32 : 32);
    if (cdb_length >= 10 && opcode != 0xA8 && opcode != 0xAA) {
      s.cdb[2] = s.cdb[3] = 0;  // addresses within the medium
      s.cdb[7] = 0;
      s.cdb[8] = static_cast<u8>(blocks);
    } else if (cdb_length >= 6 && (opcode == 0x08 || opcode == 0x0A)) {
      s.cdb[1] &= 0x1F;
      s.cdb[2] = 0;
      s.cdb[4] = static_cast<u8>(blocks);
    } else if (cdb_length >= 12) {
      s.cdb[2] = s.cdb[3] = s.cdb[6] = s.cdb[7] = s.cdb[8] = 0;
      s.cdb[9] = static_cast<u8>(blocks);
    }
  }
  const u8 shape = in.byte();
  // Data length: what the command needs, or something else.
  switch (shape & 3) {
    case 0: s.data_length = blocks ? blocks * block_size : in.below(256); break;
    case 1: s.data_length = in.below(0x10001); break;
    case 2: s.data_length = blocks ? blocks * block_size + in.below(5) - 2 : in.below(8); break;
    default: s.data_length = blocks * block_size / 2 + in.below(block_size); break;
  }
  // Direction flags: the command's own, or any of the four forms.
  const bool in_dir = WritesMedium(opcode) ? false : true;
  switch ((shape >> 2) & 3) {
    case 0: s.direction = s.data_length == 0 ? sim::DataDirection::None
                          : in_dir         ? sim::DataDirection::In
                                           : sim::DataDirection::Out; break;
    case 1: s.direction = sim::DataDirection::None; break;
    case 2: s.direction = sim::DataDirection::In; break;
    default: s.direction = sim::DataDirection::Out; break;
  }
  s.sense_length = (shape & 0x10) ? in.below(256) : 18;
  if (shape & 0x20) {
    s.target = static_cast<u8>(in.below(3));
    s.lun = static_cast<u8>(in.below(3));
    s.path = static_cast<u8>(in.below(2));
  }
  s.timeout_seconds = 1 + in.below(30);
  if (shape & 0x40) s.host_request = in.flag();
  if ((shape & 0x80) && s.host_request && s.data_length >= 512) {
    // A scattered transfer list of 512-byte multiples over the buffer.
    u32 left = s.data_length / 512;
    while (left > 0 && s.fragments.size() < 24) {
      if (short_lists && !s.fragments.empty() && in.flag()) break;  // the list covers less
      const u32 piece = 1 + in.below(left);
      s.fragments.push_back(piece * 512);
      left -= piece;
    }
    s.host_transfer_length = in.flag() ? s.data_length : in.dword();
  }
  auto r = std::make_unique<sim::Request>(s);
  // A canary in the buffer, so that data never written are seen as such.
  std::vector<u8> canary(r->data_length(), 0xA5);
  r->fill_data(canary);
  return r;
}

bool ReadsMedium(u8 opcode) { return opcode == 0x08 || opcode == 0x28 || opcode == 0xA8; }
bool WritesMedium(u8 opcode) { return opcode == 0x0A || opcode == 0x2A || opcode == 0xAA || opcode == 0x2E; }

}  // namespace fuzz
