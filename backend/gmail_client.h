#pragma once
// The one place that talks to the Gmail REST API (v1) for one mailbox, and the helpers that
// read Gmail's message payloads.
#include "support/google_oauth.h"
#include "support/rate_limit.h"
#include "support/timeutil.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace backend {

using json = nlohmann::json;

// The scopes every account grants the product.
inline constexpr const char* GMAIL_MODIFY_SCOPE = "https://www.googleapis.com/auth/gmail.modify";
inline constexpr const char* GMAIL_SETTINGS_SCOPE =
    "https://www.googleapis.com/auth/gmail.settings.basic";
const std::vector<std::string>& gmail_scopes();

struct ParsedMessage {
    std::string msg_id;
    std::string thread_id;
    std::string sender_name;
    std::string sender_email;
    std::string subject;
    std::string snippet;
    std::string body_text;
    std::vector<std::string> label_ids;
    std::optional<support::TimePoint> received_at;
};

struct MessageRef {
    std::string id;
    std::string thread_id;
};

// (display name, lower-cased address)
std::pair<std::string, std::string> parse_sender(const std::string& from_header);
// The value of the first header named `name` (any case), or "".
std::string get_header(const json& headers, const std::string& name);
// The first non-empty text/plain part, else the first text/html part as text.
std::string extract_body_text(const json& payload);

// Internal pieces of the Gmail client, exposed for its tests.
namespace detail {

std::string html_to_text(const std::string& html);
std::string plain_to_html(const std::string& text);
// internalDate (a string or a number of milliseconds) as a UTC time; nothing when not an integer.
std::optional<support::TimePoint> parse_internal_date(const json& value);
// The decoded text of the first non-empty part of this MIME type, searched depth-first.
std::string find_part_text(const json& payload, const std::string& mime_type);
// How calls are paced and retried. Every client of one address shares one pacer: a token
// bucket of Gmail's per-user quota, charged with each method's published cost before the call.
// A 429, a 5xx or a connection broken before an answer is tried again after an exponential,
// jittered pause (at least what Retry-After asks), up to `attempts` tries in all; a send is
// tried again only after a 429, when Gmail certainly did not take it.
struct CallPolicy {
    double units_per_second = 250;
    // Below Gmail's own burst, so that calls bunched together on the way (latency varies)
    // still arrive within the quota.
    double burst_units = 125;
    int attempts = 5;
    std::chrono::milliseconds first_pause{500};
    std::chrono::milliseconds longest_pause{16'000};
};
// Replaces the policy (for clients created from now on; the pacers start afresh). Returns
// the previous one.
CallPolicy set_call_policy(const CallPolicy& policy);
CallPolicy call_policy();
// The quota units of one call, by Gmail's published costs.
double call_units(const std::string& method, const std::string& path);
// The pause before try number `retry` (1 for the first retry), without jitter.
std::chrono::milliseconds retry_pause(const CallPolicy& policy, int retry,
                                      std::optional<std::chrono::milliseconds> retry_after);

// "after:" date for the window that starts at (now - window): its calendar day in
// America/Los_Angeles, 2025/03/07. Gmail reads such a date as midnight Pacific time, so the
// query never starts after the window does (a UTC day would, by up to eight hours).
std::string after_date(std::chrono::seconds window, support::TimePoint now = support::utc_now());

} // namespace detail

// The API root (scheme and host) from NIMBAL_EMAIL_GMAIL_API_URL, else Google's.
std::string gmail_api_root();

class GmailClient {
  public:
    GmailClient(std::shared_ptr<support::CredentialSource> credentials, std::string account_email,
                std::string api_root = gmail_api_root());

    const std::string& account_email() const { return account_email_; }

    std::map<std::string, std::string> list_label_map() const;
    std::vector<MessageRef> fetch_unread_inbox(int hours_back = 24, int max_results = 100) const;
    std::vector<MessageRef> fetch_recent_sent(int days_back = 7, int max_results = 50) const;
    std::vector<MessageRef> fetch_inbox_recent(int days_back = 30, int max_results = 200) const;
    std::pair<std::vector<MessageRef>, std::optional<std::string>>
    list_messages_page(const std::string& query, int page_size = 50,
                       const std::optional<std::string>& page_token = std::nullopt) const;
    json fetch_message(const std::string& msg_id, const std::string& format = "full") const;
    ParsedMessage parse_message(const json& raw) const;
    json fetch_thread(const std::string& thread_id) const;
    long long count_label_messages(const std::string& label_id, int hours_back = 24) const;

    void apply_label(const std::string& msg_id, const std::string& label_id,
                     const std::vector<std::string>& remove_label_ids = {}) const;
    void remove_label(const std::string& msg_id, const std::string& label_id) const;
    void archive_message(const std::string& msg_id) const;
    // False (with a warning) when Gmail answers an error or the call fails in transport (a
    // dropped connection, a time-out); other errors propagate.
    bool safe_apply_label(const std::string& msg_id, const std::string& label_id,
                          const std::vector<std::string>& remove_label_ids = {}) const;
    // Adds several labels with one messages.modify; false (with a warning) as safe_apply_label.
    bool safe_add_labels(const std::string& msg_id,
                         const std::vector<std::string>& label_ids) const;
    void apply_thread_label(const std::string& thread_id, const std::string& label_id) const;
    bool safe_apply_thread_label(const std::string& thread_id, const std::string& label_id) const;

    std::string send_message(const std::string& to, const std::string& subject,
                             const std::string& html_body) const;
    std::string send_email(const std::string& to, const std::string& subject,
                           const std::string& body_text,
                           const std::vector<std::string>& cc = {}) const;
    std::string send_reply(const std::string& to, const std::string& subject,
                           const std::string& body_text, const std::string& thread_id,
                           const std::string& in_reply_to, const std::string& references,
                           const std::vector<std::string>& cc = {}) const;

    // One unpaged users.messages.list (the chat tools' search).
    json list_messages_raw(const std::string& query, int max_results) const;

    // A call to the API: `path` below /gmail/v1/users/me/, query pairs, optional JSON body.
    // Throws GmailHttpError for error answers and support::http::TransportError for transport
    // failures.
    json call(const std::string& method, const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& query = {},
              const std::optional<json>& body = std::nullopt) const;

  private:
    std::vector<MessageRef> paged_list(const std::string& query, int max_results) const;
    std::string send_raw(const std::string& raw, const std::string& thread_id) const;

    std::shared_ptr<support::CredentialSource> credentials_;
    std::string account_email_;
    std::string api_root_;
    std::shared_ptr<support::TokenBucket> pacer_; // shared by every client of this address
};

} // namespace backend
