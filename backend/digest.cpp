#include "digest.h"

#include "support/html.h"

#include <array>
#include <ctime>
#include <string_view>

using namespace support;

namespace backend {
namespace {

using namespace std::chrono;

// Mail clients ignore style sheets, so every element carries its own declarations.
constexpr std::string_view BODY_STYLE =
    "margin:0;padding:0;background:#f3f4f6;"
    "font-family:-apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif";
constexpr std::string_view CARD_STYLE =
    "max-width:580px;margin:24px auto;background:#ffffff;border-radius:10px;overflow:hidden;"
    "box-shadow:0 1px 4px rgba(0,0,0,.08)";
constexpr std::string_view HEADER_STYLE = "background:#111827;padding:24px 28px";
constexpr std::string_view TITLE_STYLE = "font-size:22px;font-weight:700;color:#ffffff";
constexpr std::string_view DATE_STYLE = "font-size:13px;color:#9ca3af;margin-top:4px";
constexpr std::string_view ACCOUNT_STYLE = "font-size:12px;color:#6b7280;margin-top:2px";
constexpr std::string_view CONTENT_STYLE = "padding:24px 28px";
constexpr std::string_view SUMMARY_STYLE =
    "background:#fafbfc;border:1px solid #e3e6eb;border-radius:6px;padding:14px 16px;"
    "margin-bottom:16px;line-height:1.5;font-size:14px;color:#1f2937";
constexpr std::string_view INBOX_ZERO_STYLE =
    "text-align:center;padding:32px 0;color:#6b7280;font-size:14px";
constexpr std::string_view SECTION_STYLE = "margin-bottom:28px";
constexpr std::string_view SECTION_HEADING_STYLE =
    "font-size:13px;font-weight:700;letter-spacing:.08em;text-transform:uppercase;color:#6b7280;"
    "border-bottom:1px solid #e5e7eb;padding-bottom:6px;margin-bottom:14px";
constexpr std::string_view SECTION_COUNT_STYLE = "color:#9ca3af;font-weight:400";
constexpr std::string_view ROW_NAME_STYLE = "font-size:13px;font-weight:600;color:#111827";
constexpr std::string_view ROW_ADDR_STYLE = "font-size:12px;color:#6b7280;margin-bottom:4px";
constexpr std::string_view ROW_SUBJECT_STYLE = "font-size:13px;font-weight:500;color:#374151";
constexpr std::string_view ROW_SNIPPET_STYLE =
    "font-size:12px;color:#9ca3af;margin-top:3px;white-space:nowrap;overflow:hidden;"
    "text-overflow:ellipsis;max-width:480px";
constexpr std::string_view FOLLOW_UP_STYLE =
    "margin-bottom:10px;padding:10px 14px;background:#fffbeb;border-radius:6px;"
    "border-left:3px solid #fbbf24";
constexpr std::string_view FOLLOW_UP_TO_STYLE = "font-size:12px;color:#92400e;margin-top:2px";
constexpr std::string_view VIP_STYLE =
    "margin-bottom:10px;padding:10px 14px;background:#f0fdf4;border-radius:6px;"
    "border-left:3px solid #4ade80";
constexpr std::string_view VIP_DETAIL_STYLE = "font-size:12px;color:#6b7280";
constexpr std::string_view VIP_HINT_STYLE = "font-size:11px;color:#4b5563;margin-top:4px";
constexpr std::string_view STRIP_STYLE =
    "margin-top:8px;padding-top:20px;border-top:1px solid #e5e7eb";
constexpr std::string_view STRIP_HEADING_STYLE =
    "font-size:12px;font-weight:700;letter-spacing:.08em;text-transform:uppercase;color:#9ca3af;"
    "margin-bottom:10px";
constexpr std::string_view PILL_STYLE =
    "display:inline-block;margin:3px 6px 3px 0;padding:4px 10px;background:#f3f4f6;"
    "border-radius:20px;font-size:12px;color:#374151";
constexpr std::string_view FOOTER_STYLE =
    "padding:14px 28px;background:#f9fafb;border-top:1px solid #e5e7eb;font-size:11px;"
    "color:#9ca3af";

constexpr std::string_view IMPORTANT_ACCENT = "#dc2626";
constexpr std::string_view PLAIN_ACCENT = "#d1d5db";

struct Pill {
    std::string_view icon, label, key;
};
// The auto-sorted categories the strip always shows, in this order.
constexpr std::array<Pill, 6> PILLS = {{
    {"\U0001F4E6", "Orders", "orders"},
    {"\U0001F9FE", "Receipts", "receipts"},
    {"\U0001F4F0", "Newsletters", "newsletters"},
    {"\U0001F3F7\uFE0F", "Promotions", "promotions"},
    {"\U0001F514", "Notifications", "notifications"},
    {"\U0001F5D1\uFE0F", "Noise", "noise"},
}};

constexpr std::array<std::string_view, 7> WEEKDAYS = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> MONTHS = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

const std::string& or_address(const std::string& name, const std::string& address) {
    return name.empty() ? address : name;
}

// Appends <tag style="…">inner</tag>; `inner` is markup the caller has already escaped.
void element(std::string& out, std::string_view tag, std::string_view style,
             std::string_view inner) {
    out += '<';
    out += tag;
    out += " style=\"";
    out += style;
    out += "\">";
    out += inner;
    out += "</";
    out += tag;
    out += ">\n";
}

void open_div(std::string& out, std::string_view style) {
    out += "<div style=\"";
    out += style;
    out += "\">\n";
}

void close_div(std::string& out) {
    out += "</div>\n";
}

void message_row(std::string& out, const DigestRow& row, std::string_view accent) {
    std::string style = "margin-bottom:14px;padding:12px 14px;background:#f9fafb;border-radius:6px;"
                        "border-left:3px solid ";
    style += accent;
    open_div(out, style);
    element(out, "div", ROW_NAME_STYLE, html_escape(or_address(row.name, row.addr)));
    element(out, "div", ROW_ADDR_STYLE, html_escape(row.addr));
    element(out, "div", ROW_SUBJECT_STYLE, html_escape(row.subject));
    element(out, "div", ROW_SNIPPET_STYLE, html_escape(row.snippet));
    close_div(out);
}

void follow_up_row(std::string& out, const FollowUpRow& row) {
    open_div(out, FOLLOW_UP_STYLE);
    element(out, "div", ROW_SUBJECT_STYLE, html_escape(row.subject));
    element(out, "div", FOLLOW_UP_TO_STYLE, "To: " + html_escape(row.to));
    close_div(out);
}

void vip_row(std::string& out, const VIPCandidate& vip) {
    open_div(out, VIP_STYLE);
    element(out, "div", ROW_NAME_STYLE, html_escape(or_address(vip.name, vip.email)));
    element(out, "div", VIP_DETAIL_STYLE,
            html_escape(vip.email) + " \u00B7 " + std::to_string(vip.count) + " emails in 30 days");
    element(out, "div", VIP_HINT_STYLE, "To confirm: POST to /api/vips with action=confirm.");
    close_div(out);
}

// A titled list; `emit` writes one row.
template <typename Row, typename Emit>
void section(std::string& out, std::string_view icon, std::string_view title,
             const std::vector<Row>& rows, Emit emit) {
    if (rows.empty()) return;
    open_div(out, SECTION_STYLE);
    std::string heading(icon);
    heading += ' ';
    heading += title;
    heading += " <span style=\"";
    heading += SECTION_COUNT_STYLE;
    heading += "\">(" + std::to_string(rows.size()) + ")</span>";
    element(out, "div", SECTION_HEADING_STYLE, heading);
    for (const auto& row : rows)
        emit(row);
    close_div(out);
}

void counts_strip(std::string& out, const DigestData& data) {
    open_div(out, STRIP_STYLE);
    element(out, "div", STRIP_HEADING_STYLE,
            "Auto-sorted last 24h \u00B7 " + std::to_string(data.total_sorted()) + " total");
    for (const Pill& pill : PILLS) {
        auto it = data.stats.find(std::string(pill.key));
        const long long count = it == data.stats.end() ? 0 : it->second;
        std::string inner(pill.icon);
        inner += ' ';
        inner += pill.label;
        inner += ": <strong>" + std::to_string(count) + "</strong>";
        element(out, "span", PILL_STYLE, inner);
    }
    close_div(out);
}

} // namespace

LocalDateTime local_now() {
    // The C library's notion of local time, so that TZ is honoured as in the log lines.
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const std::time_t seconds_now = system_clock::to_time_t(now);
    std::tm local{};
    ::tzset();
    if (!::localtime_r(&seconds_now, &local)) return LocalDateTime{now.time_since_epoch()};
    return LocalDateTime{now.time_since_epoch() + seconds(local.tm_gmtoff)};
}

long long DigestData::total_sorted() const {
    long long total = 0;
    for (const auto& [key, count] : stats)
        total += count;
    return total;
}

bool DigestData::is_inbox_zero() const {
    return important.empty() && action_items.empty() && personal.empty() && follow_ups.empty() &&
           vip_candidates.empty();
}

std::string digest_date_text(LocalDateTime when) {
    const auto day = floor<days>(when);
    const year_month_day ymd{day};
    const weekday wd{day};
    std::string out(WEEKDAYS[wd.c_encoding()]);
    out += ", ";
    out += MONTHS[static_cast<unsigned>(ymd.month()) - 1];
    out += ' ';
    out += std::to_string(static_cast<unsigned>(ymd.day()));
    return out;
}

std::string digest_time_text(LocalDateTime when) {
    const auto since_midnight = floor<minutes>(when - floor<days>(when));
    const long long hour = duration_cast<hours>(since_midnight).count();
    const long long minute = (since_midnight - hours(hour)).count();
    const long long hour12 = hour % 12 == 0 ? 12 : hour % 12;
    std::string out = std::to_string(hour12) + ':';
    if (minute < 10) out += '0';
    out += std::to_string(minute);
    out += hour < 12 ? " AM" : " PM";
    return out;
}

std::string digest_subject(const DigestData& data) {
    return "\U0001F4EC Gmail Briefing \u2014 " + digest_date_text(data.generated_at);
}

std::string build_html(const DigestData& data) {
    std::string out;
    out.reserve(8192);
    out += "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"></head>\n";
    out += "<body style=\"";
    out += BODY_STYLE;
    out += "\">\n";
    open_div(out, CARD_STYLE);

    open_div(out, HEADER_STYLE);
    element(out, "div", TITLE_STYLE, "\U0001F4EC Gmail Briefing");
    element(out, "div", DATE_STYLE,
            digest_date_text(data.generated_at) + " \u00B7 " + digest_time_text(data.generated_at));
    element(out, "div", ACCOUNT_STYLE, html_escape(data.account_email));
    close_div(out);

    open_div(out, CONTENT_STYLE);
    if (data.summary && !data.summary->empty()) {
        out += "<div class=\"briefing-summary\" style=\"";
        out += SUMMARY_STYLE;
        out += "\">";
        out += html_escape(*data.summary);
        out += "</div>\n";
    }
    if (data.is_inbox_zero()) {
        element(out, "div", INBOX_ZERO_STYLE,
                "\U0001F389 <strong>Inbox zero.</strong> No new personal or action emails in the "
                "last 24 hours.");
    }
    section(out, "\U0001F31F", "Important", data.important,
            [&](const DigestRow& r) { message_row(out, r, IMPORTANT_ACCENT); });
    section(out, "\u26A1", "Action Needed", data.action_items,
            [&](const DigestRow& r) { message_row(out, r, PLAIN_ACCENT); });
    section(out, "\U0001F4E5", "Personal", data.personal,
            [&](const DigestRow& r) { message_row(out, r, PLAIN_ACCENT); });
    section(out, "\U0001F440", "Follow Up", data.follow_ups,
            [&](const FollowUpRow& r) { follow_up_row(out, r); });
    section(out, "\u2B50", "Potential VIPs", data.vip_candidates,
            [&](const VIPCandidate& r) { vip_row(out, r); });
    counts_strip(out, data);
    close_div(out);

    element(out, "div", FOOTER_STYLE, "Sorvane \u00B7 Briefing sent daily at 7am weekdays");
    close_div(out);
    out += "</body>\n</html>\n";
    return out;
}

} // namespace backend
