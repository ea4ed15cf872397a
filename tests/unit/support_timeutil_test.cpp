// The text forms of instants: stored timestamps, API date-times and telemetry rows.
#include "support/timeutil.h"

#include <gtest/gtest.h>

using namespace support;

namespace {
// 2026-03-01 07:00:00 UTC.
constexpr double MARCH_FIRST_7AM = 1772348400.0;
} // namespace

TEST(TimeUtil, EachTextFormOfAnInstant) {
    const struct {
        double epoch;
        std::string db, iso, iso_utc;
    } cases[] = {
        {MARCH_FIRST_7AM, "2026-03-01 07:00:00.000000", "2026-03-01T07:00:00",
         "2026-03-01T07:00:00.000000+00:00"},
        {MARCH_FIRST_7AM + 0.25, "2026-03-01 07:00:00.250000", "2026-03-01T07:00:00.250000",
         "2026-03-01T07:00:00.250000+00:00"},
        {MARCH_FIRST_7AM + 0.000001, "2026-03-01 07:00:00.000001", "2026-03-01T07:00:00.000001",
         "2026-03-01T07:00:00.000001+00:00"},
    };
    for (const auto& c : cases) {
        const TimePoint t = from_epoch_seconds(c.epoch);
        EXPECT_EQ(format_db_timestamp(t), c.db);
        EXPECT_EQ(iso_format(t), c.iso);
        EXPECT_EQ(iso_format_utc(t), c.iso_utc);
        EXPECT_EQ(parse_db_timestamp(c.db), t);
        EXPECT_EQ(parse_db_timestamp(c.iso_utc), t) << "the offset form reads back";
    }
}

TEST(TimeUtil, InstantsOnTheClocksOfAZone) {
    const char* la = "America/Los_Angeles";
    const struct {
        const char* name;
        TimePoint instant;
        std::string iso;
        int weekday;
    } cases[] = {
        {"winter", zone_instant(la, 2025, 3, 7, 7, 0), "2025-03-07T07:00:00-08:00", 5},
        {"summer, with microseconds",
         zone_instant(la, 2025, 7, 4, 18, 5, 9) + std::chrono::microseconds(250000),
         "2025-07-04T18:05:09.250000-07:00", 5},
        {"a skipped time is the moment of the change", zone_instant(la, 2026, 3, 8, 2, 30),
         "2026-03-08T03:00:00-07:00", 0},
        {"a repeated time is its first occurrence", zone_instant(la, 2026, 11, 1, 1, 30),
         "2026-11-01T01:30:00-07:00", 0},
    };
    for (const auto& c : cases) {
        const ZonedTime z = to_zone(c.instant, la);
        EXPECT_EQ(iso_format_offset(z), c.iso) << c.name;
        EXPECT_EQ(z.weekday, c.weekday) << c.name;
    }
    // 06:30 UTC is still the evening before on Pacific clocks.
    const ZonedTime evening = to_zone(*parse_db_timestamp("2026-03-03 06:30:00"), la);
    EXPECT_EQ(iso_format_offset(evening), "2026-03-02T22:30:00-08:00");
    EXPECT_EQ(iso_format_offset(to_zone(from_epoch_seconds(MARCH_FIRST_7AM), "Asia/Kolkata")),
              "2026-03-01T12:30:00+05:30");

    EXPECT_STREQ(weekday_name(2), "Tuesday");
    EXPECT_STREQ(weekday_abbreviation(0), "Sun");
    EXPECT_THROW(to_zone(from_epoch_seconds(0), "Nowhere/Special"), std::runtime_error);
    EXPECT_THROW(zone_instant(la, 2026, 2, 30, 7, 0), std::runtime_error);
}
