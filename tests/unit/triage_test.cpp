// The staleness rule of the last briefing, with the clock given.
#include "triage.h"

#include <gtest/gtest.h>

#include <date/date.h>

using namespace backend;
using namespace std::chrono;
using support::TimePoint;

namespace {

TimePoint at(date::year_month_day day, hours h) {
    return time_point_cast<microseconds>(date::sys_days(day) + h);
}

} // namespace

TEST(Triage, ABriefingIsStaleOnWeekdaysAfter26HoursOrWithoutAnyRun) {
    using namespace date::literals;
    const TimePoint tuesday_noon = at(2026_y / 12 / 15, hours(12));
    const TimePoint saturday_noon = at(2026_y / 12 / 19, hours(12));
    const TimePoint sunday_late = at(2026_y / 12 / 20, hours(23));
    const TimePoint monday_early = at(2026_y / 12 / 21, hours(0));
    struct Case {
        const char* what;
        std::optional<TimePoint> started_at;
        TimePoint now;
        bool stale;
    } cases[] = {
        {"weekday, never ran", std::nullopt, tuesday_noon, true},
        {"Saturday, never ran", std::nullopt, saturday_noon, false},
        {"Sunday, a week old", sunday_late - hours(24 * 7), sunday_late, false},
        {"Monday, Friday's run", at(2026_y / 12 / 18, hours(7)), monday_early, true},
        {"exactly 26 hours", tuesday_noon - hours(26), tuesday_noon, false},
        {"26 hours and a second", tuesday_noon - hours(26) - seconds(1), tuesday_noon, true},
        {"this morning", tuesday_noon - hours(5), tuesday_noon, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compute_is_stale(c.started_at, c.now), c.stale) << c.what;
}
