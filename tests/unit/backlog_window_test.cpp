// The backlog sweep's window: the date-times the API and the command line accept, the Gmail
// query of a window and its length in days.
#include "backlog.h"
#include "support/timeutil.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace backend;
using namespace support;

namespace {

std::optional<std::string> stored(const std::optional<TimePoint>& tp) {
    if (!tp) return std::nullopt;
    return format_db_timestamp(*tp);
}

TimePoint at(const std::string& text) {
    return *parse_db_timestamp(text);
}

TEST(BacklogWindow, DateTimesWithoutAnOffsetAreUtcAndOthersAreConverted) {
    struct Case {
        const char* text;
        std::optional<std::string> utc;
    };
    const Case cases[] = {
        {"2025-03-01T00:00:00", "2025-03-01 00:00:00.000000"},
        {"2025-03-01 07:30", "2025-03-01 07:30:00.000000"},
        {"2025-03-01T07:30:15.25", "2025-03-01 07:30:15.250000"},
        {"2025-03-01T07:30:15Z", "2025-03-01 07:30:15.000000"},
        {"2025-03-01T01:00:00+02:00", "2025-02-28 23:00:00.000000"},
        {"2025-03-01T20:00:00-0530", "2025-03-02 01:30:00.000000"},
        {"2024-02-29", "2024-02-29 00:00:00.000000"},
        {"2025-02-29T00:00:00", std::nullopt}, // not a leap year
        {"2025-13-01T00:00:00", std::nullopt},
        {"2025-03-01T24:00:00", std::nullopt},
        {"2025-03-01T07:60", std::nullopt},
        {"2025-03-01T07:30:00+25:00", std::nullopt},
        {"2025-03-01T07:30:00 garbage", std::nullopt},
        {"2025-03-01T07:30:00.1234567", std::nullopt},
        {"03/01/2025", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stored(parse_backlog_datetime(c.text)), c.utc) << c.text;
}

TEST(BacklogWindow, CommandLineDatesAreUtcMidnights) {
    EXPECT_EQ(stored(parse_backlog_date("2025-03-01")), "2025-03-01 00:00:00.000000");
    for (const char* bad : {"2025-3-1", "2025-03-01T00:00:00", "2025/03/01", "2025-02-30", ""})
        EXPECT_FALSE(parse_backlog_date(bad)) << bad;
}

TEST(BacklogWindow, QueryNamesBothEndsToTheSecond) {
    // 2025-03-01 00:00:00 UTC and 2025-03-08 23:59:59 UTC (date -u -d ... +%s).
    EXPECT_EQ(detail::backlog_query(at("2025-03-01 00:00:00"), at("2025-03-08 23:59:59")),
              "after:1740787200 before:1741478399 -in:trash -in:spam");
}

TEST(BacklogWindow, LengthInDaysRoundsHalfToEvenAndIsAtLeastOne) {
    const TimePoint start = at("2025-03-01 00:00:00");
    struct Case {
        double hours;
        int days;
    };
    for (const Case c : {Case{168, 7}, Case{60, 2}, Case{84, 4}, Case{5, 1}, Case{36.5, 2}}) {
        const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::duration<double, std::ratio<3600>>(c.hours));
        EXPECT_EQ(detail::window_days(start, start + length), c.days) << c.hours << " hours";
    }
}

} // namespace
