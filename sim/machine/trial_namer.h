// The driver's throughput trials at discovery, named from what the driver does on the bus and in
// the registry: the "Flags" value it reads says which port trials run, the CardControl byte after
// BeginTrial says which path a trial reads, and the Socket Services SetWindow calls between window
// trials say which speed method each one measures. The trials, their order and the speed methods
// are written here once; the tools' trace, timeline, chart and report take them from here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sim/platform/run_observer.h"

namespace sim {

namespace tuning {

// "Flags" as the driver reads it: its value when it cannot be read, and the bits that decide which
// trials run.
constexpr std::uint32_t kDefaultFlags = 7;
constexpr std::uint32_t kFlagWindowTrials = 0x02;
constexpr std::uint32_t kFlagPreferWord = 0x20, kFlagSkipPortWidth = 0x40, kFlagNoIoWaitTrial = 0x80;

constexpr std::uint32_t kPortWidthBytes32 = 1000 * 256;
constexpr std::uint32_t kPortWidthBytes16 = 1000 * 512;
constexpr std::uint32_t kPathBytes = 2000 * 128;

// A trial as the tools name it: the event's record, and what the registry value its time goes to
// holds, in the tuning report's words.
struct Trial : TrialInfo {
  std::string_view value_meaning{};
};

// Each trial by the registry value its time goes to first. Inline: kSpeedMethods, itself inline,
// refers to them, and must see one object in every program.
inline constexpr Trial kTime32{{"Time32", "32-bit port reads, 1000 x 256 bytes", kPortWidthBytes32, false},
                               "32-bit port reads (256 000 bytes)"};
inline constexpr Trial kTime16{{"Time16", "16-bit port reads, 1000 x 512 bytes", kPortWidthBytes16, false},
                               "16-bit port reads (512 000 bytes)"};
inline constexpr Trial kIo{{"IO", "I/O path as found, 2000 x 128 bytes", kPathBytes, false}, "I/O path, as found"};
inline constexpr Trial kIoNoWait{{"IONoWait", "I/O path, I/O wait states cleared", kPathBytes, false},
                                 "I/O path, I/O wait states cleared"};
inline constexpr Trial kIoCirrus{{"IOCirrus", "I/O path, Cirrus timing", kPathBytes, false},
                                 "I/O path, Cirrus timing trial"};
inline constexpr Trial kSp08h{{"Sp08h", "window at speed 0x08 (osr2)", kPathBytes, true}, "window, speed 0x08 (osr2)"};
inline constexpr Trial kSpVdm{{"SpVdm", "window at speed 0x52 (vadem)", kPathBytes, true},
                              "window, speed 0x52 (vadem)"};
inline constexpr Trial kSp04h{{"Sp04h", "window at speed 0x04 (100ns)", kPathBytes, true},
                              "window, speed 0x04 (100ns)"};
inline constexpr Trial kSpDir{{"SpDir", "window, memory wait states cleared (direct)", kPathBytes, true},
                              "window, memory wait states cleared (direct)"};
inline constexpr Trial kSpOrg{{"SpOrg", "window at its starting speed (original)", kPathBytes, true},
                              "window, starting speed (original)"};
inline constexpr Trial kMtMm{{"MtMM", "window, chosen speed method applied", kPathBytes, true},
                             "window, chosen method (mode contender)"};

// Every trial, in the order they run when none is left out.
inline constexpr std::array kTrials = {kTime32, kTime16, kIo, kIoNoWait, kIoCirrus, kSp08h,
                                kSpVdm,  kSp04h,  kSpDir, kSpOrg, kMtMm};

// The window-speed methods by their index in "Status" byte 0: the word "Mode" begins with and the
// trial that measures the method.
struct SpeedMethod {
  std::string_view word;
  const Trial& trial;
};
inline constexpr SpeedMethod kSpeedMethods[] = {
    {"vadem", kSpVdm}, {"100ns", kSp04h}, {"direct", kSpDir}, {"original", kSpOrg}, {"osr2", kSp08h},
};

// A time value of the driver's key: its name and what it holds, in the tuning report's words.
struct TimeValue {
  std::string_view name, meaning;
};
// MtIO has no trial of its own: it holds the best of the I/O path trials, the port modes' contender.
inline constexpr TimeValue kMtIo{"MtIO", "best I/O path (mode contender)"};

// Every time value of the key, in the order the report lists them: the trials', with MtIO between
// the port trials and the window trials.
inline constexpr auto kTimeValues = [] {
  std::array<TimeValue, kTrials.size() + 1> values{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kTrials.size(); ++i) {
    if (i > 0 && kTrials[i].window && !kTrials[i - 1].window) values[n++] = kMtIo;
    values[n++] = {kTrials[i].name, kTrials[i].value_meaning};
  }
  return values;
}();
static_assert(kTimeValues.back().name == kMtMm.name, "MtIO goes between the port and the window trials");

}  // namespace tuning

// Names the trials from the accesses and host calls it is shown. A BeginTrial write waits for the
// next access, which names the trial, so that every observer is told of the trial before the
// bracket's first byte.
class TrialNamer : public RunInterpreter {
 public:
  // The card's CardControl port: BeginTrial and EndTrial are written there.
  void set_card_control_port(std::uint32_t port) { card_control_ = port; }

  void access(const Access& a, RunObserver& to) override;
  void host_call(const HostCall& c) override;
  void release(RunObserver& to) override;

 private:
  static constexpr std::uint8_t kBeginTrial = 0x91, kEndTrial = 0x90, kWindowKind = 0x51;
  bool is_card_control_write(const Access& a) const {
    return a.write && a.space == Space::Io && a.address == card_control_ && card_control_ != 0;
  }
  bool begins_trial(const Access& a) const { return is_card_control_write(a) && a.value == kBeginTrial; }
  // The trial that the BeginTrial write `begin` opens, told by the transfer kind written next.
  const TrialInfo* open(const Access& begin, const Access& kind);
  // Counts the trial's reads; true when `a` closed the open trial.
  bool close_by(const Access& a);
  bool completed() const { return bytes_read_ >= current_.bytes; }
  TrialInfo name_port_trial();
  TrialInfo name_window_trial();

  std::uint32_t card_control_ = 0;
  std::uint32_t flags_ = tuning::kDefaultFlags;
  unsigned port_trials_ = 0;       // since "Flags" was read
  std::string_view last_window_trial_;
  unsigned set_window_calls_ = 0;  // since the last trial
  bool open_ = false;
  bool after_end_ = false;  // 0x90 written; the next CardControl byte closes the bracket
  std::uint64_t bytes_read_ = 0;
  TrialInfo current_;
  std::optional<Access> held_;
};

}  // namespace sim
