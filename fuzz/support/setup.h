// Machines and requests chosen by the input, shared by the fuzz targets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "sim/machine/machine.h"

namespace fuzz {

// The driver's option string from one byte of choices (modes, noint, burst, multiple-block
// limits, no timing, window speed), or free text when the input asks for it.
std::string OptionsFrom(Input& in);

// The machine: most inputs take a plain one (no host services, so the tuning returns at once);
// some take the fully tuned PC with registry values "Flags" and "CmdT" from the input, which
// choose how much of the tuning runs.
sim::MachineConfig MachineFrom(Input& in, const std::string& options);

// Overrides the transfer mode discovery chose (as a test may), mapping the card's window for
// memory-window mode when discovery found none.
void ForceModeFrom(Input& in, sim::Machine& m);

// A request the input shapes: one of the usual commands with its fields, or free CDB bytes,
// an abort or a bus reset; buffer, sense, target, LUN, flags and fragments from the input.
// block_size: the bytes per block the data length of READ/WRITE is counted in.
// With short_lists, a fragment list may end before it covers the buffer (one more input byte per
// fragment decides); without, inputs read as they always did.
std::unique_ptr<sim::Request> RequestFrom(Input& in, u32 block_size, bool short_lists = false);

// Operation codes that read and write the medium.
bool ReadsMedium(u8 opcode);
bool WritesMedium(u8 opcode);

}  // namespace fuzz
