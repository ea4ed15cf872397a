#pragma once
// Every conversion between clock values and text goes through here. Stored timestamps are
// UTC text "YYYY-MM-DD HH:MM:SS.ffffff" without an offset.
#include <chrono>
#include <optional>
#include <string>

namespace support {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

TimePoint utc_now();

// "2026-03-01 07:00:00.000000"
std::string format_db_timestamp(TimePoint tp);
std::string db_now();
// Accepts the stored form, with or without the fraction, and with "T" instead of the space.
std::optional<TimePoint> parse_db_timestamp(const std::string& text);

// ISO 8601 without offset, microseconds only when non-zero: "2026-03-01T07:00:00.250000".
std::string iso_format(TimePoint tp);
// ISO 8601 with all six fractional digits and the explicit offset,
// "2026-03-01T07:00:00.000000+00:00", so that texts of any two instants sort as they do.
std::string iso_format_utc(TimePoint tp);

// A moment as the wall-clock time of a time zone.
struct ZonedTime {
    TimePoint instant;                 // the moment itself (UTC)
    std::chrono::seconds utc_offset{}; // the zone's offset from UTC at that moment
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    int weekday = 4; // 0 = Sunday … 6 = Saturday
};

// `tp` on the clocks of the zone named (an IANA name such as "America/Los_Angeles"). Throws
// std::runtime_error for a zone the system's time-zone database does not know.
ZonedTime to_zone(TimePoint tp, const std::string& zone);

// The moment at which the zone's clocks show this date and time. A time the zone skips when its
// clocks spring forward is the moment of the change; a time its clocks show twice when they fall
// back is the first of the two. Throws std::runtime_error for an unknown zone or an invalid date.
TimePoint zone_instant(const std::string& zone, int year, int month, int day, int hour, int minute,
                       int second = 0);

// ISO 8601 with the zone's offset, microseconds only when non-zero:
// "2025-03-07T07:00:00-08:00", "2025-03-07T07:00:00.250000-08:00".
std::string iso_format_offset(const ZonedTime& z);

// "Monday" … "Sunday" and "Mon" … "Sun" for 0 = Sunday … 6 = Saturday, in English whatever the
// locale.
const char* weekday_name(int weekday);
const char* weekday_abbreviation(int weekday);

// Seconds since the epoch, with fraction.
double epoch_seconds(TimePoint tp);
TimePoint from_epoch_seconds(double seconds);

} // namespace support
