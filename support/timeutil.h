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

// Seconds since the epoch, with fraction.
double epoch_seconds(TimePoint tp);
TimePoint from_epoch_seconds(double seconds);

} // namespace support
