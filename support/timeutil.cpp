#include "support/timeutil.h"

#include "support/clock.h"

#include <date/date.h>
#include <date/tz.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace support {
namespace {

const date::time_zone* find_zone(const std::string& name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception& e) {
        throw std::runtime_error("Unknown time zone " + name + ": " + e.what());
    }
}

constexpr const char* WEEKDAY_NAMES[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* WEEKDAY_ABBREVIATIONS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

} // namespace

TimePoint utc_now() {
    return process_clock().now();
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

ZonedTime to_zone(TimePoint tp, const std::string& zone) {
    using namespace std::chrono;
    const date::sys_info info = find_zone(zone)->get_info(tp);
    const auto local = tp + info.offset;
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const auto time = local - day;

    ZonedTime z;
    z.instant = tp;
    z.utc_offset = info.offset;
    z.year = static_cast<int>(ymd.year());
    z.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    z.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    z.hour = static_cast<int>(duration_cast<hours>(time).count());
    z.minute = static_cast<int>(duration_cast<minutes>(time % hours(1)).count());
    z.second = static_cast<int>(duration_cast<seconds>(time % minutes(1)).count());
    z.microsecond = static_cast<int>((time % seconds(1)).count());
    z.weekday = static_cast<int>(date::weekday{day}.c_encoding());
    return z;
}

TimePoint zone_instant(const std::string& zone, int year, int month, int day, int hour, int minute,
                       int second) {
    using namespace std::chrono;
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59)
        throw std::runtime_error("invalid date or time");
    const date::local_seconds local =
        date::local_days{ymd} + hours(hour) + minutes(minute) + seconds(second);
    // choose::earliest: a repeated time maps to its first occurrence; a skipped one always maps
    // to the moment of the change.
    return time_point_cast<microseconds>(find_zone(zone)->to_sys(local, date::choose::earliest));
}

std::string iso_format_offset(const ZonedTime& z) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", z.year, z.month,
                          z.day, z.hour, z.minute, z.second);
    if (z.microsecond != 0) n += std::snprintf(text + n, sizeof text - n, ".%06d", z.microsecond);
    const long long offset = z.utc_offset.count();
    const long long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(text + n, sizeof text - n, "%c%02lld:%02lld", offset < 0 ? '-' : '+',
                  magnitude / 3600, magnitude % 3600 / 60);
    return text;
}

const char* weekday_name(int weekday) {
    return WEEKDAY_NAMES[((weekday % 7) + 7) % 7];
}

const char* weekday_abbreviation(int weekday) {
    return WEEKDAY_ABBREVIATIONS[((weekday % 7) + 7) % 7];
}

double epoch_seconds(TimePoint tp) {
    return static_cast<double>(tp.time_since_epoch().count()) / 1e6;
}

TimePoint from_epoch_seconds(double seconds) {
    return TimePoint(
        std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6))));
}

} // namespace support
