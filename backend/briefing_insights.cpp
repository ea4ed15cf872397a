#include "briefing_insights.h"

#include "errors.h"
#include "heuristic_classifier.h"
#include "notifications.h"
#include "support/anthropic.h"
#include "support/html.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "support/text.h"

#include <algorithm>
#include <tuple>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.briefing");

constexpr auto SUMMARY_TIMEOUT = std::chrono::seconds(60);

constexpr const char* STAR = "\U0001F31F";
constexpr const char* BOLT = "\u26A1";
constexpr const char* INBOX = "\U0001F4E5";
constexpr const char* EYES = "\U0001F440";

const json& headers_of(const json& message) {
    static const json none = json::array();
    if (!message.is_object()) return none;
    const auto payload = message.find("payload");
    if (payload == message.end() || !payload->is_object()) return none;
    const auto headers = payload->find("headers");
    return headers != payload->end() ? *headers : none;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::string rtrim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                          s.back() == '\r' || s.back() == '\f' || s.back() == '\v'))
        s.pop_back();
    return s;
}

std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// The verdicts of a run grouped for the summary, in fetch order.
struct SummaryGroups {
    std::map<std::string, std::vector<const ParsedMessage*>> by_category;
    int noise = 0;

    const std::vector<const ParsedMessage*>& of(const std::string& category) const {
        static const std::vector<const ParsedMessage*> none;
        const auto it = by_category.find(category);
        return it == by_category.end() ? none : it->second;
    }
};

bool is_noise_category(const std::string& category) {
    static const std::set<std::string> noise = {"noise",         "newsletters", "promotions",
                                                "notifications", "receipts",    "orders"};
    return noise.count(category) > 0;
}

SummaryGroups group_for_summary(const std::vector<ParsedMessage>& parsed,
                                const std::map<std::string, Classification>& classifications) {
    SummaryGroups groups;
    for (const auto& msg : parsed) {
        const auto verdict = classifications.find(msg.msg_id);
        if (verdict == classifications.end()) continue;
        const std::string& category = verdict->second.category;
        groups.by_category[category].push_back(&msg);
        if (is_noise_category(category)) ++groups.noise;
    }
    return groups;
}

bool needs_attention(const SummaryGroups& groups, const std::vector<FollowUpRow>& follow_ups) {
    for (const char* category : {"important", "action_needed", "personal", "work", "other"})
        if (!groups.of(category).empty()) return true;
    return !follow_ups.empty();
}

std::string summary_bullet(const ParsedMessage& msg) {
    std::string sender = msg.sender_name;
    if (sender.empty()) sender = msg.sender_email;
    if (sender.empty()) sender = "(unknown sender)";
    const std::string& source = trim(msg.body_text).empty() ? msg.snippet : msg.body_text;
    std::string body = utf8_prefix(source, SUMMARY_BODY_CHAR_CAP);
    std::replace(body.begin(), body.end(), '\n', ' ');
    return "- " + sender + ": " + msg.subject + " \u2014 " + trim(body);
}

} // namespace

const char* const detail::EMPTY_INBOX_LINE =
    "Good morning, Master Tobrin. Your inbox is in good order this "
    "morning \u2014 nothing requires your attention.";

const char* const SUMMARY_SYSTEM_PROMPT =
    "You are the user's butler, drafting the morning briefing of his inbox.\n"
    "Address him only as \"Master Tobrin\" or \"sir\" throughout: never by surname, never with a "
    "title and surname, never in the third person.\n"
    "Your tone is warm, attentive and slightly formal: that of a competent personal valet of the "
    "old school.\n"
    "Open with \"Good morning, Master Tobrin.\" even when the briefing is read later in the day: "
    "the salutation reflects when the briefing was written.\n"
    "Be concrete and specific, and name the senders.\n"
    "Surface matters in this order of priority: important, then action needed, then follow-ups, "
    "then personal, then work. Important items lead the paragraph and are mentioned explicitly "
    "with their sender.\n"
    "You may mention one or two promotions, but only when genuinely notable (a deep discount, a "
    "limited-time offer), phrased as polite suggestions rather than priorities.\n"
    "Skip routine notifications, receipts, orders, newsletters and noise.\n"
    "Output plain text — no markdown, no headings, no bullet markers.\n"
    "One flowing paragraph of 60-180 words.";

// ---- follow-ups ----

std::vector<FollowUpRow> find_follow_ups(const GmailClient& client,
                                         const std::string& account_email,
                                         const std::optional<std::string>& follow_up_label_id,
                                         int days_back, int cap) {
    std::vector<FollowUpRow> rows;
    const std::string own_address = to_lower_ascii(account_email);
    std::set<std::string> examined_threads;
    for (const auto& ref : client.fetch_recent_sent(days_back, FOLLOW_UP_SENT_SAMPLE)) {
        if (static_cast<int>(rows.size()) >= cap) break;
        json sent;
        try {
            sent = client.fetch_message(ref.id, "metadata");
        } catch (const GmailHttpError& e) {
            log_.debug("Skipping sent message {} for follow-up scan: {}", ref.id, e.what());
            continue;
        } catch (const http::TransportError& e) { // a dropped connection costs this item only
            log_.debug("Skipping sent message {} for follow-up scan: {}", ref.id, e.what());
            continue;
        }
        std::string subject = get_header(headers_of(sent), "Subject");
        if (subject.empty()) subject = "(no subject)";
        std::string to = get_header(headers_of(sent), "To");
        if (to.empty()) to = "(unknown)";
        const std::string thread_id = sent.value("threadId", "");
        if (thread_id.empty()) continue;
        if (!examined_threads.insert(thread_id).second) continue;

        json thread;
        try {
            thread = client.fetch_thread(thread_id);
        } catch (const GmailHttpError& e) {
            log_.debug("Skipping thread {} for follow-up scan: {}", thread_id, e.what());
            continue;
        } catch (const http::TransportError& e) { // a dropped connection costs this item only
            log_.debug("Skipping thread {} for follow-up scan: {}", thread_id, e.what());
            continue;
        }
        const auto messages = thread.find("messages");
        if (messages == thread.end() || !messages->is_array() || messages->empty()) continue;
        const std::string last_from =
            to_lower_ascii(get_header(headers_of(messages->back()), "From"));
        if (last_from.find(own_address) == std::string::npos) continue; // someone else wrote last

        rows.push_back({subject, to});
        if (follow_up_label_id) client.safe_apply_thread_label(thread_id, *follow_up_label_id);
    }
    return rows;
}

// ---- potential VIPs ----

std::vector<VIPCandidate>
find_potential_vips(const GmailClient& client, const std::set<std::string>& confirmed_vips,
                    const std::set<std::string>& snoozed_vips, int sample_size, int threshold,
                    int top_n, const std::map<std::string, std::string>& known_from) {
    struct Tally {
        std::string name;
        long long count = 0;
    };
    std::vector<std::string> first_met; // addresses in the order they were first counted
    std::map<std::string, Tally> tallies;
    for (const auto& ref : client.fetch_inbox_recent(VIP_SAMPLE_DAYS, sample_size)) {
        std::string from;
        // A message this run fetched in full already: its From header, not a second fetch.
        if (const auto known = known_from.find(ref.id); known != known_from.end()) {
            from = known->second;
        } else {
            json message;
            try {
                message = client.fetch_message(ref.id, "metadata");
            } catch (const GmailHttpError& e) {
                log_.debug("Skipping inbox message {} for VIP scan: {}", ref.id, e.what());
                continue;
            } catch (const http::TransportError& e) { // a dropped connection costs this item
                log_.debug("Skipping inbox message {} for VIP scan: {}", ref.id, e.what());
                continue;
            }
            from = get_header(headers_of(message), "From");
        }
        const auto [name, address] = parse_sender(from);
        if (address.empty() || confirmed_vips.count(address) || snoozed_vips.count(address))
            continue;
        if (!looks_like_real_person(name, address)) continue;
        auto [it, inserted] = tallies.try_emplace(address);
        if (inserted) first_met.push_back(address);
        ++it->second.count;
        it->second.name = name.empty() ? address : name;
    }

    std::vector<VIPCandidate> candidates;
    for (const auto& address : first_met) {
        const Tally& tally = tallies.at(address);
        if (tally.count >= threshold) candidates.push_back({tally.name, address, tally.count});
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const VIPCandidate& a, const VIPCandidate& b) { return a.count > b.count; });
    if (static_cast<int>(candidates.size()) > top_n)
        candidates.resize(static_cast<size_t>(std::max(top_n, 0)));
    return candidates;
}

// ---- auto-sorted counts ----

std::map<std::string, long long>
collect_label_stats(const GmailClient& client, const std::map<std::string, std::string>& label_map,
                    const std::set<std::string>& auto_sorted_keys, const Settings& settings) {
    std::map<std::string, long long> stats;
    for (const auto& label : settings.labels) {
        if (!auto_sorted_keys.count(label.key)) continue;
        const auto id = label_map.find(label.name);
        if (id == label_map.end()) {
            stats[label.key] = 0;
            continue;
        }
        try {
            stats[label.key] = client.count_label_messages(id->second, 24);
        } catch (const GmailHttpError& e) {
            log_.warning("Stat fetch failed for label {}: {}", label.name, e.what());
            stats[label.key] = 0;
        } catch (const http::TransportError& e) { // a dropped connection costs this item only
            log_.warning("Stat fetch failed for label {}: {}", label.name, e.what());
            stats[label.key] = 0;
        }
    }
    return stats;
}

// ---- summary ----

std::string
detail::build_summary_prompt(const std::vector<ParsedMessage>& parsed,
                             const std::map<std::string, Classification>& classifications,
                             const std::vector<FollowUpRow>& follow_ups,
                             LocalDateTime generated_at) {
    const SummaryGroups groups = group_for_summary(parsed, classifications);
    std::vector<std::string> lines = {"Inbox snapshot for " + digest_date_text(generated_at) + ":",
                                      ""};
    const auto add_group = [&](const char* heading, const std::string& category) {
        const auto& messages = groups.of(category);
        if (messages.empty()) return;
        lines.emplace_back(heading);
        for (const ParsedMessage* msg : messages)
            lines.push_back(summary_bullet(*msg));
        lines.emplace_back("");
    };
    add_group("IMPORTANT (lead with these — name the sender):", "important");
    add_group("ACTION NEEDED:", "action_needed");
    add_group("PERSONAL:", "personal");
    add_group("WORK:", "work");
    if (!follow_ups.empty()) {
        lines.emplace_back("FOLLOW UPS (sent, awaiting reply):");
        for (const auto& row : follow_ups)
            lines.push_back("- to " + row.to + ": " + row.subject);
        lines.emplace_back("");
    }
    add_group("OTHER (mention only if notable, e.g. deep discount or limited-time offer):",
              "other");
    if (groups.noise > 0)
        lines.push_back("NOISE: " + std::to_string(groups.noise) + " items (do not detail)");
    return join(lines, "\n");
}

std::optional<std::string>
generate_summary(const std::vector<ParsedMessage>& parsed,
                 const std::map<std::string, Classification>& classifications,
                 const std::vector<FollowUpRow>& follow_ups, LocalDateTime generated_at) noexcept {
    try {
        if (!needs_attention(group_for_summary(parsed, classifications), follow_ups))
            return std::string(detail::EMPTY_INBOX_LINE);
        const SettingsPtr settings = get_settings(); // outlives a cache clear meanwhile
        const auto& key = settings->anthropic_api_key;
        if (!key || key->empty()) {
            log_.warning("ANTHROPIC_API_KEY missing; summary will be omitted from briefing");
            return std::nullopt;
        }
        anthropic::ClientOptions options;
        options.api_key = *key;
        options.timeout = SUMMARY_TIMEOUT;
        const anthropic::Client client(std::move(options));
        const auto reply = client.create(anthropic::MessageRequest::single_turn(
            CLAUDE_MODEL, SUMMARY_MAX_TOKENS, SUMMARY_SYSTEM_PROMPT,
            detail::build_summary_prompt(parsed, classifications, follow_ups, generated_at)));
        std::string text = html_unescape(trim(reply.text()));
        if (text.empty()) return std::nullopt;
        return text;
    } catch (...) {
        try {
            log_.exception("Summary generation failed; falling back to no summary");
        } catch (...) {
        }
        return std::nullopt;
    }
}

// ---- push texts ----

std::vector<std::string> collect_headline_subjects(const std::vector<DigestRow>& important,
                                                   const std::vector<DigestRow>& action_items) {
    std::vector<std::string> out;
    for (const auto* rows : {&important, &action_items}) {
        for (const auto& row : *rows) {
            if (out.size() >= PUSH_HEADLINE_COUNT) return out;
            std::string subject = trim(row.subject);
            if (subject.empty()) continue;
            if (utf8_length(subject) > PUSH_SUBJECT_CHARS)
                subject = rtrim(utf8_prefix(subject, PUSH_SUBJECT_CHARS - 1)) + "\u2026";
            out.push_back(std::move(subject));
        }
    }
    return out;
}

PushText detail::briefing_push_text(const AccountConfig& account, const DigestData& data,
                                    const std::string& site_url) {
    PushText push;
    push.click = without_trailing_slash(site_url) + "/?account=" + account.name;
    if (data.is_inbox_zero()) {
        push.title = "\U0001F4EC " + account.name + ": Inbox zero";
        push.message = "No new personal or action emails in the last 24h.";
        push.priority = "default";
        return push;
    }
    // "🌟 2 important, ⚡ 1 action": only the non-zero counts, in this order.
    std::vector<std::string> parts;
    for (const auto& [n, symbol, word] : {std::tuple{data.important.size(), STAR, "important"},
                                          std::tuple{data.action_items.size(), BOLT, "action"},
                                          std::tuple{data.personal.size(), INBOX, "personal"},
                                          std::tuple{data.follow_ups.size(), EYES, "follow-up"}})
        if (n > 0) parts.push_back(std::string(symbol) + " " + std::to_string(n) + " " + word);
    push.title = "\U0001F4EC " + account.name + " briefing";
    push.message = parts.empty() ? "Briefing ready." : join(parts, ", ");
    const auto headlines = collect_headline_subjects(data.important, data.action_items);
    if (!headlines.empty()) {
        std::vector<std::string> lines;
        for (const auto& subject : headlines)
            lines.push_back("\u2022 " + subject);
        push.message += "\n" + join(lines, "\n");
    }
    push.priority = data.important.empty() && data.action_items.empty() ? "default" : "high";
    return push;
}

bool send_briefing_notification(const AccountConfig& account, const DigestData& data) noexcept {
    try {
        const PushText push = detail::briefing_push_text(account, data, get_settings()->site_url);
        return notify(push.title, push.message, push.priority, {}, push.click);
    } catch (...) {
        try {
            log_.exception("Briefing push failed for {}", account.name);
        } catch (...) {
        }
        return false;
    }
}

PushText detail::combined_push_text(const std::vector<BriefingResult>& results,
                                    const std::string& site_url) {
    std::vector<const BriefingResult*> ok, failed;
    for (const auto& r : results)
        (r.error ? failed : ok).push_back(&r);

    const auto all_zero = [](const BriefingResult& r) {
        return r.important == 0 && r.action_needed == 0 && r.personal == 0 && r.follow_ups == 0;
    };
    PushText push;
    const bool all_clear = !ok.empty() && failed.empty() &&
                           std::all_of(ok.begin(), ok.end(), [&](auto* r) { return all_zero(*r); });
    push.title = all_clear ? "\U0001F4EC All clear" : "\U0001F4EC Morning briefing";

    // Share the headline budget between the accounts that ran; every one lists at least one.
    const size_t per_account =
        ok.empty() ? 0 : std::max<size_t>(1, PUSH_HEADLINE_COUNT / ok.size());
    std::vector<std::string> lines;
    bool urgent = false;
    for (const BriefingResult* r : ok) {
        // "🌟2 important, ⚡1 action": no blank between the symbol and the number here.
        std::vector<std::string> parts;
        for (const auto& [n, symbol, word] : {std::tuple{r->important, STAR, "important"},
                                              std::tuple{r->action_needed, BOLT, "action"},
                                              std::tuple{r->personal, INBOX, "personal"},
                                              std::tuple{r->follow_ups, EYES, "follow-up"}})
            if (n != 0) parts.push_back(std::string(symbol) + std::to_string(n) + " " + word);
        lines.push_back("\u2022 " + r->account_name + ": " +
                        (parts.empty() ? std::string("inbox zero") : join(parts, ", ")));
        for (size_t i = 0; i < r->headline_subjects.size() && i < per_account; ++i)
            lines.push_back("    \u2014 " + r->headline_subjects[i]);
        urgent = urgent || r->important > 0 || r->action_needed > 0;
    }
    for (const BriefingResult* r : failed) {
        const std::string error = r->error->empty() ? "error" : utf8_prefix(*r->error, 60);
        lines.push_back("\u2022 " + r->account_name + ": \u26A0\uFE0F " + error);
    }
    push.message = join(lines, "\n");
    push.priority = urgent ? "high" : "default";
    push.click = without_trailing_slash(site_url);
    return push;
}

bool send_combined_notification(const std::vector<BriefingResult>& results) noexcept {
    if (results.empty()) return false;
    try {
        const PushText push = detail::combined_push_text(results, get_settings()->site_url);
        return notify(push.title, push.message, push.priority, {}, push.click);
    } catch (...) {
        try {
            log_.exception("Combined briefing push failed");
        } catch (...) {
        }
        return false;
    }
}

} // namespace backend
