#pragma once
// Scheduled wake: asks the operating system to wake the machine shortly before the morning
// briefing, so that a sleeping laptop still fires it. macOS sets a repeating power event with
// pmset (administrator rights through osascript's authorisation dialog); Windows registers a
// Task Scheduler task allowed to wake the computer. Every operation is best-effort and
// answers with a message the dashboard shows as it is; nothing throws.
#include "paths.h"
#include "support/subprocess.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace backend {

inline constexpr int WAKE_LEAD_MINUTES = 5;
inline constexpr const char* TASK_NAME = "NimbalEmailWake";
inline constexpr const char* WAKE_UNSUPPORTED = "Scheduled wake isn't supported on this OS.";

struct WakeResult {
    bool ok = false;
    std::string message;
};

struct WakeStatus {
    bool supported = false; // this operating system has a wake mechanism we set up
    bool enabled = false;   // a wake is currently set up
    std::string detail;
    // Linux only: a mechanism of the machine that could wake it, which the user may set up
    // outside the product; nothing when none is found.
    std::optional<std::string> alternative;
};

// Runs an external program; tests replace it to see the exact argument vectors. An empty
// runner runs the real program.
using CommandRunner = std::function<support::CommandResult(const std::vector<std::string>& argv,
                                                           std::chrono::milliseconds timeout)>;

WakeStatus wake_status(Platform platform = current_platform(), const CommandRunner& run = {});
// Wakes the machine 5 minutes before hour:minute (never before midnight of the same day), on
// weekdays or every day. Replaces a wake set up before.
WakeResult enable_wake(int hour, int minute, bool weekdays_only,
                       Platform platform = current_platform(), const CommandRunner& run = {});
WakeResult disable_wake(Platform platform = current_platform(), const CommandRunner& run = {});

// The pieces of the wake commands, exposed for their tests.
namespace detail {

struct WakeTime {
    int hour = 0;
    int minute = 0;
};
WakeTime wake_time(int hour, int minute);

// "/usr/bin/pmset repeat wake MTWRF 06:55:00"
std::string pmset_enable_command(WakeTime at, bool weekdays_only);
// osascript running a shell command with administrator rights.
std::vector<std::string> macos_privileged_argv(const std::string& shell_command);
// The four statements that register the waking task, joined on one line.
std::string windows_enable_script(WakeTime at, bool weekdays_only);
std::vector<std::string> powershell_argv(const std::string& script);
// Reads `pmset -g sched`: the first wake line of the repeating section.
WakeStatus parse_pmset_schedule(const std::string& output);

// What a Linux machine offers for waking itself.
struct LinuxWakeProbe {
    bool systemd = false;       // booted with systemd, systemctl present
    bool rtc_wakealarm = false; // the real-time clock can raise a wake alarm
    bool rtcwake = false;       // the rtcwake program is installed
};
LinuxWakeProbe probe_linux_wake();
std::optional<std::string> linux_wake_alternative(const LinuxWakeProbe& probe);

} // namespace detail

} // namespace backend
