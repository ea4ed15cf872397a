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
