// The subcommands, one row each: the option rows it takes, the devices it applies to, how its job
// runs and how its outcome is told; and the checks of the command line, stated as rows too, that
// are made before the machine boots. A new subcommand is one row.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "job.h"
#include "machine_setup.h"
#include "questions.h"

namespace wrpsim {

// The devices a subcommand or a check applies on.
enum DeviceSet : unsigned {
  kOnDisk = 1u << 0,
  kOnCdrom = 1u << 1,
  kOnTape = 1u << 2,
  kOnNone = 1u << 3,  // an empty slot
  kOnAnyDevice = kOnDisk | kOnCdrom | kOnTape | kOnNone,
};

enum SubcommandFlag : unsigned {
  kNoMachine = 1u << 0,     // boots nothing: its handler is all it does
  kWritesMedium = 1u << 1,  // the medium's file is opened for writing
  kWaitsReady = 1u << 2,    // TEST UNIT READY until the unit is ready before its commands
};

// How the outcome is told on standard output (--json aside).
enum class Answer : std::uint8_t {
  Report,    // the tuning, the job's report and the files written
  Question,  // the answer as sg3_utils prints it
  Commands,  // each command's status, sense and data (the data to --output when it is given)
};

struct Subcommand {
  const char* name;
  const char* help;
  unsigned groups;  // the option rows it takes (cli.h)
  unsigned flags;
  JobKind kind;
  Answer answer;
  std::optional<Question> question;
  // The devices it applies on, and what it says on another ({where}: the machine, {device}: its
  // device's kind).
  unsigned devices;
  const char* wrong_device;
  // The command blocks it sends, from its arguments; nullptr: none (a read or a write).
  std::vector<CommandSpec> (*commands)(const Args& args);
  // Its whole work when it boots no machine (kNoMachine).
  int (*alone)(const Args& args);
};

std::span<const Subcommand> Subcommands();
// `wrpsim` alone: read.
const Subcommand& DefaultSubcommand();

// The machine the command line asks for; throws UsageError for a --driver or --machine that
// names nothing usable.
SetupOptions SetupFor(const Subcommand& sub, const Args& args);
// Warns about each word of the option string the driver does not know.
void WarnAboutOptionWords(const std::string& text);
// The job the command line asks for on the effective machine: every check of the arguments is
// made here, before the machine boots (UsageError).
JobOptions JobFor(const Subcommand& sub, const Args& args, const SetupOptions& setup, const nlohmann::json& effective);

}  // namespace wrpsim
