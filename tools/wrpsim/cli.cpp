/*
 * Defines the command line as a table in which each row pairs a mask of option groups with a
 * function that registers one option on a CLI11 app. AddOptions walks the table and runs the rows
 * whose mask shares a bit with the groups asked for. Registration binds options to fields of the
 * caller's Args, and CLI11 fills them later, during parsing, so that Args object must still exist
 * then. Value checks are attached here too and refuse a bad argument at parse time.
 */
#include "cli.h"

namespace wrpsim {

namespace {

// Numbers: CLI11 refuses a value out of range with the range; nothing is rounded.
const std::vector<OptionRow> kTable = {
    {kMachineOptions, [](CLI::App& a, Args& x) {
       // The row stores a plain function pointer, so these lambdas must not capture anything;
       // whatever a row needs has to come through the app or Args.
       a.add_option("--machine", x.machine_file, "load the machine from this description (JSON; see wrpsim machines)");
     }},
    {kMachineOptions, [](CLI::App& a, Args& x) {
       a.add_option("--image", x.image,
                    "the medium's file: a CD-ROM image (ISO, or raw 2352-byte sectors with --format raw2352) or, on a "
                    "disk machine, a disk image; regular files and block devices");
     }},
    {kMachineOptions, [](CLI::App& a, Args& x) {
       a.add_option("--format", x.format, "the --image of a CD-ROM: iso (2048-byte sectors) or raw2352")
           ->check(CLI::IsMember({"iso", "raw2352"}));
     }},
    {kMachineOptions, [](CLI::App& a, Args& x) {
       // Both ends of the range are allowed. The field is an optional, so leaving the option out
       // can be told from giving a number.
       a.add_option("--blocks", x.blocks, "blocks of a generated medium (1 to 400000)")->check(CLI::Range(1u, 400000u));
     }},
    {kMachineOptions, [](CLI::App& a, Args& x) {
       a.add_option("--mode", x.mode, "transfer mode to use after discovery: pio16, pio32 or mmio")
           ->check(CLI::IsMember({"pio16", "pio32", "mmio"}));
     }},
    {kMachineOptions, [](CLI::App& a, Args& x) {
       a.add_flag("--noint", x.noint, "give the driver the option \"noint\": requests are driven by the poll timer");
     }},
    {kMachineOptions, [](CLI::App& a, Args& x) {
       a.add_option("--options", x.options, "the driver's option string, replacing the machine's (docs/options.md)");
     }},
    {kMachineOptions, [](CLI::App& a, Args& x) {
       // The check runs while parsing and wants an existing file, so a missing path or a directory
       // is refused before a machine is built.
       a.add_option("--driver", x.driver_file,
                    "run this driver image (build/win9x/WRP2718.MPD) on the emulated processor instead of the "
                    "native build (docs/driver-image.md)")
           ->check(CLI::ExistingFile);
     }},
    {kMachineOptions, [](CLI::App& a, Args& x) {
       // Units 0 and 7 pass and 8 is refused, so the value always fits the 8-bit field.
       a.add_option("--lun", x.lun, "the logical unit to speak to (0 to 7; a two-unit drive's second disc is unit 1)")
           ->check(CLI::Range(0, 7));
     }},
    {kMachineOptions, [](CLI::App& a, Args& x) {
       a.add_flag("--print-machine", x.print_machine,
                  "print the effective machine as a description that --machine takes, and stop");
     }},
    {kTransferOptions, [](CLI::App& a, Args& x) {
       // Args starts this at 64, so leaving the option out selects the largest size the range
       // allows.
       a.add_option("--request-kb", x.request_kb, "size of each transfer request in KiB (2 to 64)")
           ->check(CLI::Range(2u, 64u));
     }},
    {kRangeOptions, [](CLI::App& a, Args& x) {
       a.add_option("--lba", x.lba, "first block of the range (default 0)");
     }},
    {kRangeOptions, [](CLI::App& a, Args& x) {
       // The lower bound of 1 refuses an empty range; "to the end" is expressed by leaving the
       // option out, which keeps the optional empty.
       a.add_option("--count", x.count, "blocks in the range (default: to the end of the medium)")
           ->check(CLI::Range(1u, 0xFFFFFFFFu));
     }},
    {kReadOptions | kCdbOptions, [](CLI::App& a, Args& x) {
       a.add_option("-o,--output", x.output, "write the data read to this file (- for standard output)");
     }},
    {kOutcomeOptions | kReadOptions | kCdbOptions, [](CLI::App& a, Args& x) {
       // One row serves three groups on purpose. CLI11 throws when the same option name is added
       // twice to an app, so separate rows per group would break a subcommand that takes outcome
       // and read options together.
       a.add_flag("-f,--force", x.force,
                  "let an output (--output, --json-file, --trace, ...) replace an existing file or write a block "
                  "device");
     }},
    {kWriteOptions, [](CLI::App& a, Args& x) {
       a.add_option("-i,--input", x.input,
                    "write this file's bytes (whole 512-byte blocks); without it an address-stamped pattern of "
                    "--count blocks");
     }},
    {kCdbOptions, [](CLI::App& a, Args& x) {
       // A name without dashes makes this a positional argument, and the vector collects as many
       // as are given. A command block with spaces must be quoted to remain one argument.
       a.add_option("cdb", x.cdbs,
                    "command blocks in hex, one argument each (\"12 00 00 00 24 00\" or 120000002400); a suffix "
                    ":N sets that command's data-in length")
           ->required();
     }},
    {kCdbOptions, [](CLI::App& a, Args& x) {
       // The transform runs before the check, so the range applies to the converted number: 64k
       // becomes 65536 and passes, while 65k becomes 66560 and is refused. The false argument
       // makes kb mean 1024 as well as k.
       a.add_option("-r,--data-in", x.data_in,
                    "data-in length of commands without a :N suffix (0 to 65536; 1k is 1024, as sg_raw takes it)")
           ->transform(CLI::AsSizeValue(false))
           ->check(CLI::Range(0u, 65536u));
     }},
    {kCdbOptions, [](CLI::App& a, Args& x) {
       a.add_option("--timeout", x.timeout, "seconds each command may take before the port layer resets the bus "
                                            "(1 to 3600; default 30)")
           ->check(CLI::Range(1u, 3600u));
     }},
    {kCdbOptions, [](CLI::App& a, Args& x) {
       a.add_option("--data-out", x.data_out, "send this file's bytes as the data of commands without a :N suffix");
     }},
    {kPageOptions, [](CLI::App& a, Args& x) {
       // Kept as text, so CLI11 neither converts it nor checks its range; Args supplies "0x3f"
       // when it is absent.
       a.add_option("page", x.page, "page code, 0x00 to 0x3F (default 0x3F: every page)");
     }},
    {kFolderOptions, [](CLI::App& a, Args& x) {
       a.add_option("folder", x.machines_folder, "folder of descriptions (default: the shipped machines)");
     }},
    {kOutcomeOptions, [](CLI::App& a, Args& x) {
       a.add_flag("--json", x.json, "print the outcome as JSON on standard output (docs/outcome.md)");
     }},
    {kOutcomeOptions, [](CLI::App& a, Args& x) {
       a.add_option("--json-file", x.json_file, "also write the JSON outcome to this file (- for standard output)");
     }},
    {kOutcomeOptions, [](CLI::App& a, Args& x) {
       a.add_option("--trace", x.trace,
                    "write a readable trace of the run to this file: accesses decoded, trials, requests, host calls");
     }},
    {kOutcomeOptions, [](CLI::App& a, Args& x) {
       a.add_option("--timeline", x.timeline,
                    "write the run as a VCD timeline (GTKWave, PulseView) to this file, and FILE.gtkw, a GTKWave "
                    "layout for it");
     }},
    {kOutcomeOptions, [](CLI::App& a, Args& x) {
       a.add_option("--tuning-svg", x.tuning_svg,
                    "draw the throughput trials of discovery as an SVG chart in this file");
     }},
    {kOutcomeOptions, [](CLI::App& a, Args& x) { a.add_flag("-q,--quiet", x.quiet, "no progress bar"); }},
    {kOutcomeOptions, [](CLI::App& a, Args& x) {
       a.add_option("--export-registry", x.export_registry,
                    "write the registry key the driver wrote (HKLM\\SOFTWARE\\RVQ\\WRP2718) as a REGEDIT4 .reg file");
     }},
};

}  // namespace

// Returns the table itself, not a copy. It is filled during static initialization, so do not call
// this from another source file's static initializers, which may run earlier.
const std::vector<OptionRow>& OptionTable() { return kTable; }

void AddOptions(CLI::App& app, Args& args, unsigned groups) {
  for (const OptionRow& row : kTable) {
    // One common bit is enough: --force carries groups 2, 16 and 64, mask 82, and 82 & 2 is
    // non-zero. A row matching several requested groups is still added once, but a second call on
    // the same app with overlapping groups would add it again, which CLI11 rejects.
    if (row.groups & groups) row.add(app, args);
  }
}

}  // namespace wrpsim
