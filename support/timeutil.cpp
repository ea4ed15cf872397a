#include "support/timeutil.h"

#include <date/date.h>

#include <cmath>
#include <sstream>

namespace support {

TimePoint utc_now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

std::string format_db_timestamp(TimePoint tp) {
    return date::format("%F %T", tp);
}

std::string db_now() {
    return format_db_timestamp(utc_now());
}

std::optional<TimePoint> parse_db_timestamp(const std::string& text) {
    std::string s = text;
    if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
    // Drop a trailing zone designator; stored values are UTC by convention.
    if (!s.empty() && s.back() == 'Z')
        s.pop_back();
    else if (s.size() > 19 && (s.substr(s.size() - 6) == "+00:00"))
        s.resize(s.size() - 6);
    std::istringstream in(s);
    TimePoint tp;
    in >> date::parse("%F %T", tp);
    if (in.fail()) return std::nullopt;
    return tp;
}

std::string iso_format(TimePoint tp) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
    if (secs == tp) return date::format("%FT%T", secs);
    return date::format("%FT%T", tp);
}

std::string iso_format_utc(TimePoint tp) {
    return date::format("%FT%T+00:00", tp);
}

double epoch_seconds(TimePoint tp) {
    return static_cast<double>(tp.time_since_epoch().count()) / 1e6;
}

TimePoint from_epoch_seconds(double seconds) {
    return TimePoint(
        std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6))));
}

} // namespace support
