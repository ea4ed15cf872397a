// The operating-system wake: the exact programs and arguments run on macOS and Windows, how
// their outcomes read to the user, and what a Linux machine is told.
#include "wake_schedule.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace backend::detail;
using support::CommandResult;
using Argv = std::vector<std::string>;

namespace {

// Stands in for the system's programs: records each call and answers with `result`.
struct FakeSystem {
    CommandResult result{.exit_code = 0, .started = true};
    std::vector<Argv> calls;
    std::vector<std::chrono::milliseconds> timeouts;

    CommandRunner runner() {
        return [this](const Argv& argv, std::chrono::milliseconds timeout) {
            calls.push_back(argv);
            timeouts.push_back(timeout);
            return result;
        };
    }
};

CommandResult exited(int code, std::string out = "", std::string err = "") {
    return {.exit_code = code, .timed_out = false, .started = true, .out = out, .err = err};
}

} // namespace

TEST(WakeSchedule, WakeTimeIsFiveMinutesEarlierWithinTheSameDay) {
    const struct {
        int hour, minute, wake_hour, wake_minute;
    } cases[] = {{7, 0, 6, 55}, {0, 3, 0, 0}, {8, 2, 7, 57}, {0, 0, 0, 0}, {23, 59, 23, 54}};
    for (const auto& c : cases) {
        const WakeTime at = wake_time(c.hour, c.minute);
        EXPECT_EQ(at.hour, c.wake_hour) << c.hour << ":" << c.minute;
        EXPECT_EQ(at.minute, c.wake_minute) << c.hour << ":" << c.minute;
    }
}

TEST(WakeSchedule, MacEnableAsksForAdminRightsAndSetsARepeatingWake) {
    const struct {
        bool weekdays_only;
        std::string command, message;
    } cases[] = {
        {true, "/usr/bin/pmset repeat wake MTWRF 06:55:00",
         "Your Mac will wake weekdays at 06:55."},
        {false, "/usr/bin/pmset repeat wake MTWRFSU 06:55:00",
         "Your Mac will wake daily at 06:55."},
    };
    for (const auto& c : cases) {
        FakeSystem mac;
        const WakeResult r = enable_wake(7, 0, c.weekdays_only, Platform::MacOS, mac.runner());
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.message, c.message);
        ASSERT_EQ(mac.calls.size(), 1u);
        EXPECT_EQ(mac.calls[0],
                  (Argv{"osascript", "-e",
                        "do shell script \"" + c.command + "\" with administrator privileges"}));
        EXPECT_EQ(mac.timeouts[0], std::chrono::seconds(120));
    }

    FakeSystem mac;
    EXPECT_TRUE(disable_wake(Platform::MacOS, mac.runner()).ok);
    EXPECT_EQ(mac.calls.at(0),
              (Argv{"osascript", "-e",
                    "do shell script \"/usr/bin/pmset repeat cancel\" with administrator "
                    "privileges"}));
}

TEST(WakeSchedule, MacFailuresReadAsTheUserShouldSeeThem) {
    const struct {
        const char* name;
        CommandResult result;
        std::string message;
    } cases[] = {
        {"dialog dismissed", exited(1, "", "execution error: User canceled. (-128)\n"),
         "Cancelled \u2014 admin permission is needed to schedule a wake."},
        {"only the code", exited(1, "", "0:42: execution error: (-128)"),
         "Cancelled \u2014 admin permission is needed to schedule a wake."},
        {"other error", exited(1, "", "  pmset: invalid time  \n"), "pmset: invalid time"},
        {"silent failure", exited(3), "Failed to schedule wake."},
        {"cannot start", CommandResult{},
         "Couldn't run the wake command: osascript could not be started"},
        {"no answer to the dialog", CommandResult{.timed_out = true, .started = true},
         "Couldn't run the wake command: osascript timed out after 120 seconds"},
    };
    for (const auto& c : cases) {
        FakeSystem mac;
        mac.result = c.result;
        const WakeResult r = enable_wake(7, 0, true, Platform::MacOS, mac.runner());
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
}

TEST(WakeSchedule, MacStatusReadsOnlyTheRepeatingSection) {
    const struct {
        const char* name;
        std::string output;
        bool enabled;
        std::string detail;
    } cases[] = {
        {"repeating wake",
         "Repeating power events:\n  wakepoweron at 6:55AM weekdays only\n"
         "Scheduled power events:\n [0]  wake at 03/09/2026 07:00:00 by 'com.apple'\n",
         true, "wakepoweron at 6:55AM weekdays only"},
        {"wake only among one-off events",
         "Repeating power events:\n  shutdown at 11:00PM every day\n"
         "Scheduled power events:\n [0]  wake at 03/09/2026 07:00:00 by 'com.apple'\n",
         false, "No scheduled wake."},
        {"nothing scheduled", "", false, "No scheduled wake."},
    };
    for (const auto& c : cases) {
        FakeSystem mac;
        mac.result = exited(0, c.output);
        const WakeStatus s = wake_status(Platform::MacOS, mac.runner());
        EXPECT_TRUE(s.supported) << c.name;
        EXPECT_EQ(s.enabled, c.enabled) << c.name;
        EXPECT_EQ(s.detail, c.detail) << c.name;
        EXPECT_EQ(mac.calls.at(0), (Argv{"pmset", "-g", "sched"}));
        EXPECT_EQ(mac.timeouts.at(0), std::chrono::seconds(10));
    }
    FakeSystem broken;
    broken.result = CommandResult{};
    const WakeStatus s = wake_status(Platform::MacOS, broken.runner());
    EXPECT_TRUE(s.supported);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.detail, "Couldn't read the wake schedule.");
}

TEST(WakeSchedule, WindowsRegistersAWakingTask) {
    FakeSystem pc;
    WakeResult r = enable_wake(8, 2, true, Platform::Windows, pc.runner());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Your PC will wake weekdays at 07:57.");
    EXPECT_EQ(pc.calls.at(0),
              (Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                    "$a = New-ScheduledTaskAction -Execute 'cmd.exe' -Argument '/c exit'; "
                    "$t = New-ScheduledTaskTrigger -Weekly -DaysOfWeek "
                    "Monday,Tuesday,Wednesday,Thursday,Friday -At 07:57; "
                    "$s = New-ScheduledTaskSettingsSet -WakeToRun -AllowStartIfOnBatteries "
                    "-DontStopIfGoingOnBatteries; "
                    "Register-ScheduledTask -TaskName 'NimbalEmailWake' -Action $a -Trigger $t "
                    "-Settings $s -Description 'Wake to run the Nimbal Email morning brief' "
                    "-Force"}));
    EXPECT_EQ(pc.timeouts.at(0), std::chrono::seconds(60));

    r = enable_wake(0, 3, false, Platform::Windows, pc.runner());
    EXPECT_EQ(r.message, "Your PC will wake daily at 00:00.");
    EXPECT_NE(
        pc.calls.at(1).back().find(
            "-DaysOfWeek Monday,Tuesday,Wednesday,Thursday,Friday,Saturday,Sunday -At 00:00;"),
        std::string::npos);

    EXPECT_TRUE(disable_wake(Platform::Windows, pc.runner()).ok);
    EXPECT_EQ(pc.calls.at(2), (Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                    "Unregister-ScheduledTask -TaskName 'NimbalEmailWake' "
                                    "-Confirm:$false"}));
}

TEST(WakeSchedule, WindowsFailuresAndStatus) {
    const struct {
        const char* name;
        CommandResult result;
        std::string message;
    } failures[] = {
        {"no such task", exited(1, "", "No MSFT_ScheduledTask objects found.\r\n"),
         "No MSFT_ScheduledTask objects found."},
        {"silent failure", exited(1), "PowerShell command failed."},
        {"cannot start", CommandResult{},
         "Couldn't run PowerShell: powershell could not be started"},
    };
    for (const auto& c : failures) {
        FakeSystem pc;
        pc.result = c.result;
        const WakeResult r = disable_wake(Platform::Windows, pc.runner());
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }

    const struct {
        const char* name;
        CommandResult result;
        bool enabled;
        std::string detail;
    } statuses[] = {
        {"registered", exited(0, "NimbalEmailWake\r\n"), true, "Wake task is scheduled."},
        {"absent", exited(0, ""), false, "No scheduled wake."},
        {"cannot start", CommandResult{}, false, "Couldn't read the wake task."},
    };
    for (const auto& c : statuses) {
        FakeSystem pc;
        pc.result = c.result;
        const WakeStatus s = wake_status(Platform::Windows, pc.runner());
        EXPECT_TRUE(s.supported) << c.name;
        EXPECT_EQ(s.enabled, c.enabled) << c.name;
        EXPECT_EQ(s.detail, c.detail) << c.name;
        EXPECT_EQ(pc.calls.at(0).back(),
                  "Get-ScheduledTask -TaskName 'NimbalEmailWake' -ErrorAction SilentlyContinue | "
                  "Select-Object -ExpandProperty TaskName");
        EXPECT_EQ(pc.timeouts.at(0), std::chrono::seconds(30));
    }
}

TEST(WakeSchedule, LinuxIsUnsupportedAndChangesNothing) {
    FakeSystem linux_box;
    const WakeStatus s = wake_status(Platform::Linux, linux_box.runner());
    EXPECT_FALSE(s.supported);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.detail, "Scheduled wake isn't supported on this OS.");
    for (const WakeResult& r : {enable_wake(7, 0, true, Platform::Linux, linux_box.runner()),
                                disable_wake(Platform::Linux, linux_box.runner())}) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "Scheduled wake isn't supported on this OS.");
    }
    EXPECT_TRUE(linux_box.calls.empty()) << "nothing is run on Linux";

    const struct {
        LinuxWakeProbe probe;
        std::string starts_with;
    } cases[] = {
        {{.systemd = true, .rtc_wakealarm = true, .rtcwake = true},
         "A systemd timer with WakeSystem=true"},
        {{.systemd = false, .rtc_wakealarm = true, .rtcwake = true}, "rtcwake could wake"},
        {{.systemd = true, .rtc_wakealarm = false, .rtcwake = true}, ""},
        {{.systemd = false, .rtc_wakealarm = true, .rtcwake = false}, ""},
    };
    for (const auto& c : cases) {
        const auto text = linux_wake_alternative(c.probe);
        if (c.starts_with.empty())
            EXPECT_FALSE(text);
        else
            EXPECT_EQ(text.value_or("").rfind(c.starts_with, 0), 0u) << *text;
    }
}
