/*
 * Sets up, removes and reports a repeating wake of the machine by running the operating system's
 * own tools. Each public function switches on the platform, builds a command from the pieces in
 * `detail`, and sends it through `invoke`, which uses the caller's runner when there is one. The
 * command's start, timeout and exit state are then turned into a result with text for the user. No
 * state is kept here: the schedule lives in the operating system and is read back from there. On
 * Linux nothing is changed; only the status call looks at the machine, to suggest an alternative.
 */
#include "wake_schedule.h"

#include "support/env.h"
#include "support/text.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>

using namespace support;

namespace backend {
namespace detail {
namespace {

// This limit also covers the time the user spends in the administrator dialog, because osascript
// returns only after the dialog is answered and the command has run. The status query asks for
// nothing and has its own shorter limit.
constexpr auto MACOS_COMMAND_TIMEOUT = std::chrono::seconds(120);
constexpr auto MACOS_STATUS_TIMEOUT = std::chrono::seconds(10);
constexpr auto POWERSHELL_TIMEOUT = std::chrono::seconds(60);
constexpr auto POWERSHELL_STATUS_TIMEOUT = std::chrono::seconds(30);

// Pads to two digits, so 7 becomes "07". A longer number is cut to the buffer by snprintf and
// never written past it.
std::string two_digits(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

std::string hh_mm(WakeTime at) {
    return two_digits(at.hour) + ":" + two_digits(at.minute);
}

std::string lower(std::string s) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Only `s` is folded, so `prefix` must be given in lower case or it can never match.
bool starts_with_ci(const std::string& s, const std::string& prefix) {
    return lower(s).rfind(prefix, 0) == 0;
}

// Why a command could not run, as the user reads it after "Couldn't run …: ".
std::string launch_failure(const CommandResult& r, const std::string& program,
                           std::chrono::seconds timeout) {
    // Callers come here only when the program did not start or ran out of time, so anything that
    // did start is reported as a timeout.
    if (!r.started) return program + " could not be started";
    return program + " timed out after " + std::to_string(timeout.count()) + " seconds";
}

// Searches the PATH entries in order and stops at the first executable match. Empty entries are
// skipped; otherwise the bare program name would be looked up in the current directory.
bool on_path(const std::string& program) {
    std::stringstream dirs(env_get("PATH"));
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0)
            return true;
    return false;
}

} // namespace

WakeTime wake_time(int hour, int minute) {
    // Works in minutes since midnight: 7:00 is 420, minus 5 gives 415, which is 6:55. 0:03 would
    // give -2 and is held at 0, so the wake stays on the same day at 00:00 and does not move to
    // 23:55 the day before.
    const int at = std::max(0, hour * 60 + minute - WAKE_LEAD_MINUTES);
    return {at / 60, at % 60};
}

std::string pmset_enable_command(WakeTime at, bool weekdays_only) {
    // pmset names days by single letters, where R is Thursday, S Saturday and U Sunday.
    return std::string("/usr/bin/pmset repeat wake ") + (weekdays_only ? "MTWRF" : "MTWRFSU") +
           " " + hh_mm(at) + ":00";
}

// The command is placed inside an AppleScript string literal as it is, so it must contain no
// double quote or backslash. The commands passed in this file consist of fixed words, digits and
// colons.
std::vector<std::string> macos_privileged_argv(const std::string& shell_command) {
    return {"osascript", "-e",
            "do shell script \"" + shell_command + "\" with administrator privileges"};
}

std::string windows_enable_script(WakeTime at, bool weekdays_only) {
    const std::string days = weekdays_only
                                 ? "Monday,Tuesday,Wednesday,Thursday,Friday"
                                 : "Monday,Tuesday,Wednesday,Thursday,Friday,Saturday,Sunday";
    // The action is a command that exits at once, since the wake itself is the whole effect. The
    // battery settings let the task start and go on without mains power, and -Force replaces a
    // task already registered under the same name, so enabling again with another time works.
    return "$a = New-ScheduledTaskAction -Execute 'cmd.exe' -Argument '/c exit'; "
           "$t = New-ScheduledTaskTrigger -Weekly -DaysOfWeek " +
           days + " -At " + hh_mm(at) +
           "; "
           "$s = New-ScheduledTaskSettingsSet -WakeToRun -AllowStartIfOnBatteries "
           "-DontStopIfGoingOnBatteries; "
           "Register-ScheduledTask -TaskName '" +
           std::string(TASK_NAME) +
           "' -Action $a -Trigger $t -Settings $s -Description 'Wake to run the Nimbal Email "
           "morning brief' -Force";
}

// With -NonInteractive a prompt becomes an error and does not wait for input nobody can give;
// -NoProfile keeps the user's profile scripts from running first.
std::vector<std::string> powershell_argv(const std::string& script) {
    return {"powershell", "-NoProfile", "-NonInteractive", "-Command", script};
}

// Walks the output with a flag for the current section. A wake listed under "Scheduled power
// events" is a one-time event and does not count; only one under "Repeating power events" does.
// Empty or unknown output ends as "not enabled".
WakeStatus parse_pmset_schedule(const std::string& output) {
    std::stringstream lines(output);
    std::string line;
    bool repeating = false;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (starts_with_ci(line, "repeating power events")) {
            repeating = true;
            continue;
        }
        if (starts_with_ci(line, "scheduled power events")) {
            repeating = false;
            continue;
        }
        // The match is made on a lower-cased copy, while the trimmed line keeps its own spelling
        // as the detail shown to the user.
        if (repeating && lower(line).find("wake") != std::string::npos)
            return {true, true, line, std::nullopt};
    }
    return {true, false, "No scheduled wake.", std::nullopt};
}

LinuxWakeProbe probe_linux_wake() {
    std::error_code ec;
    LinuxWakeProbe probe;
    // The error_code overloads report a failed lookup as false and do not throw. The directory
    // exists only when systemd is the running init, so an installed but inactive systemd does not
    // count.
    probe.systemd =
        std::filesystem::is_directory("/run/systemd/system", ec) && on_path("systemctl");
    probe.rtc_wakealarm = std::filesystem::exists("/sys/class/rtc/rtc0/wakealarm", ec);
    // The sbin directories are tried directly because an ordinary user's PATH often leaves them
    // out.
    probe.rtcwake = on_path("rtcwake") || ::access("/usr/sbin/rtcwake", X_OK) == 0 ||
                    ::access("/sbin/rtcwake", X_OK) == 0;
    return probe;
}

std::optional<std::string> linux_wake_alternative(const LinuxWakeProbe& probe) {
    // Both need a clock that can raise a wake alarm; without one nothing can wake the machine.
    if (!probe.rtc_wakealarm) return std::nullopt;
    // systemd is preferred when both are present; rtcwake is suggested only without it.
    if (probe.systemd)
        return "A systemd timer with WakeSystem=true could wake this machine. Setting one up "
               "needs administrator rights and is done outside Nimbal Email.";
    if (probe.rtcwake)
        return "rtcwake could wake this machine. It needs administrator rights and is run "
               "outside Nimbal Email.";
    return std::nullopt;
}

} // namespace detail

namespace {

using namespace detail;

CommandResult invoke(const CommandRunner& run, const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout) {
    // Calling an empty std::function would throw std::bad_function_call, so it is tested first.
    return run ? run(argv, timeout) : run_command(argv, timeout);
}

// Success carries an empty message, which `enable_wake` replaces with the wake time. A non-zero
// exit gives the command's own error text, or a general sentence when it wrote none.
WakeResult run_privileged(const std::string& shell_command, const CommandRunner& run) {
    const CommandResult r =
        invoke(run, macos_privileged_argv(shell_command), MACOS_COMMAND_TIMEOUT);
    if (!r.started || r.timed_out)
        return {false, "Couldn't run the wake command: " +
                           launch_failure(r, "osascript", MACOS_COMMAND_TIMEOUT)};
    if (r.exit_code != 0) {
        const std::string err = trim(r.err);
        // osascript reports error -128 when the user dismisses the dialog. The number is checked
        // as well as the words, since the words can depend on the system language.
        if (err.find("User canceled") != std::string::npos || err.find("-128") != std::string::npos)
            return {false, "Cancelled \u2014 admin permission is needed to schedule a wake."};
        return {false, err.empty() ? "Failed to schedule wake." : err};
    }
    return {true, ""};
}

WakeResult run_powershell(const std::string& script, const std::string& success,
                          const CommandRunner& run) {
    const CommandResult r = invoke(run, powershell_argv(script), POWERSHELL_TIMEOUT);
    if (!r.started || r.timed_out)
        return {false,
                "Couldn't run PowerShell: " + launch_failure(r, "powershell", POWERSHELL_TIMEOUT)};
    if (r.exit_code != 0) {
        const std::string err = trim(r.err);
        return {false, err.empty() ? "PowerShell command failed." : err};
    }
    return {true, success};
}

} // namespace

WakeStatus wake_status(Platform platform, const CommandRunner& run) {
    switch (platform) {
    case Platform::MacOS: {
        const CommandResult r = invoke(run, {"pmset", "-g", "sched"}, MACOS_STATUS_TIMEOUT);
        // A failed read still says the platform is supported; only `enabled` is false, and the
        // detail tells why.
        if (!r.started || r.timed_out) return {true, false, "Couldn't read the wake schedule."};
        return parse_pmset_schedule(r.out);
    }
    case Platform::Windows: {
        const CommandResult r =
            invoke(run,
                   powershell_argv(std::string("Get-ScheduledTask -TaskName '") + TASK_NAME +
                                   "' -ErrorAction SilentlyContinue | "
                                   "Select-Object -ExpandProperty TaskName"),
                   POWERSHELL_STATUS_TIMEOUT);
        if (!r.started || r.timed_out) return {true, false, "Couldn't read the wake task."};
        // The query silences the error for a missing task, so the exit code alone proves nothing;
        // the task's name must also appear in the output.
        if (r.exit_code == 0 && r.out.find(TASK_NAME) != std::string::npos)
            return {true, true, "Wake task is scheduled."};
        return {true, false, "No scheduled wake."};
    }
    case Platform::Linux:
        break;
    }
    return {false, false, WAKE_UNSUPPORTED, linux_wake_alternative(probe_linux_wake())};
}

WakeResult enable_wake(int hour, int minute, bool weekdays_only, Platform platform,
                       const CommandRunner& run) {
    const WakeTime at = wake_time(hour, minute);
    // Built from the shifted time, so the message and the command agree: 7:00 on weekdays reads
    // "weekdays at 06:55."
    const std::string when = (weekdays_only ? "weekdays at " : "daily at ") + hh_mm(at) + ".";
    switch (platform) {
    case Platform::MacOS: {
        WakeResult r = run_privileged(pmset_enable_command(at, weekdays_only), run);
        if (r.ok) r.message = "Your Mac will wake " + when;
        return r;
    }
    case Platform::Windows:
        return run_powershell(windows_enable_script(at, weekdays_only), "Your PC will wake " + when,
                              run);
    case Platform::Linux:
        break;
    }
    return {false, WAKE_UNSUPPORTED};
}

WakeResult disable_wake(Platform platform, const CommandRunner& run) {
    switch (platform) {
    case Platform::MacOS:
        return run_privileged("/usr/bin/pmset repeat cancel", run);
    // Removal goes by the name `enable_wake` registered. -Confirm:$false drops the confirmation,
    // which could not be answered in a non-interactive shell.
    case Platform::Windows:
        return run_powershell(std::string("Unregister-ScheduledTask -TaskName '") + TASK_NAME +
                                  "' -Confirm:$false",
                              "Scheduled wake removed.", run);
    case Platform::Linux:
        break;
    }
    return {false, WAKE_UNSUPPORTED};
}

} // namespace backend
