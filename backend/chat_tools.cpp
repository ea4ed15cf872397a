#include "chat_tools.h"

#include "accounts.h"
#include "compose.h"
#include "config.h"
#include "database.h"
#include "errors.h"
#include "gmail_client.h"
#include "support/anthropic.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "support/text.h"
#include "support/timeutil.h"
#include "triage.h"

#include <algorithm>
#include <set>
#include <stdexcept>

using namespace support;

namespace backend {

const std::set<std::string> WRITE_TOOLS = {"label_emails", "archive_emails"};

namespace {

Logger log_("backend.chat_tools");
using ojson = nlohmann::ordered_json;

constexpr size_t BODY_CHAR_CAP = 4000;
constexpr int SEARCH_DEFAULT = 20, SEARCH_MAX = 50;
constexpr int FOLLOW_UP_DAYS_DEFAULT = 7, FOLLOW_UP_DAYS_MAX = 30, FOLLOW_UP_SENT_CAP = 50;
constexpr int STATS_HOURS_DEFAULT = 24, STATS_HOURS_MAX = 720;

// ---- inputs ----

std::string required_text(const json& input, const char* key) {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_string())
        throw ValidationError(std::string("missing required input '") + key + "'");
    return it->get<std::string>();
}

std::string optional_text(const json& input, const char* key) {
    const auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> required_ids(const json& input, const char* key) {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_array() || it->empty())
        throw ValidationError(std::string("missing required input '") + key + "'");
    std::vector<std::string> ids;
    for (const auto& v : *it) {
        if (!v.is_string()) throw ValidationError(std::string("'") + key + "' must be strings");
        ids.push_back(v.get<std::string>());
    }
    return ids;
}

// Only the upper bound is enforced; a missing (or non-integer) value takes the default.
int bounded_int(const json& input, const char* key, int fallback, int maximum) {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_number_integer()) return fallback;
    return static_cast<int>(std::min<long long>(it->get<long long>(), maximum));
}

// ---- texts ----

std::string cell_text(const ojson& value) {
    if (value.is_null()) return "null";
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}

std::string record_text(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [key, value] : fields)
        out += (out.empty() ? "" : "\n") + key + ": " + value;
    return out;
}

std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

std::string metadata_text(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = "{";
    for (size_t i = 0; i < entries.size(); ++i)
        out += (i ? ", '" : "'") + entries[i].first + "': '" + entries[i].second + "'";
    return out + "}";
}

ojson time_value(const std::optional<TimePoint>& at) {
    return at ? ojson(iso_format(*at) + "+00:00") : ojson(nullptr);
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? separator : "") + items[i];
    return out;
}

size_t word_count(const std::string& text) {
    size_t words = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool blank =
            c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (!blank && !in_word) ++words;
        in_word = !blank;
    }
    return words;
}

std::shared_ptr<GmailClient> client_for(const std::string& account_name) {
    return get_account_manager()->get_client(account_name);
}

// ---- the tools ----

ToolResult search_emails(const json& input, const std::string& account_name) {
    const std::string query = required_text(input, "query");
    const int cap = bounded_int(input, "max_results", SEARCH_DEFAULT, SEARCH_MAX);
    const auto client = client_for(account_name);
    const auto [refs, next] = client->list_messages_page(query, std::max(cap, 1));
    ojson rows = ojson::array();
    int failed = 0;
    for (const auto& ref : refs) {
        try {
            const ParsedMessage m =
                client->parse_message(client->fetch_message(ref.id, "metadata"));
            rows.push_back({{"msg_id", m.msg_id},
                            {"thread_id", m.thread_id},
                            {"sender_name", m.sender_name},
                            {"sender_email", m.sender_email},
                            {"subject", m.subject},
                            {"snippet", m.snippet},
                            {"received_at", time_value(m.received_at)}});
        } catch (const std::exception& e) {
            log_.warning("search_emails: could not fetch {}: {}", ref.id, e.what());
            ++failed;
        }
    }
    std::string content = detail::format_table(rows);
    if (failed)
        content += "\n\nNote: " + std::to_string(failed) +
                   " message(s) matched the query but could not be fetched.";
    std::string summary = std::to_string(rows.size()) + (rows.size() == 1 ? " match" : " matches");
    if (failed) summary += ", " + std::to_string(failed) + " failed";
    return {content, summary};
}

ToolResult get_email_detail(const json& input, const std::string& account_name) {
    const std::string msg_id = required_text(input, "msg_id");
    const auto client = client_for(account_name);
    const json raw = client->fetch_message(msg_id, "full");
    const ParsedMessage m = client->parse_message(raw);
    // The plain-text part only: an HTML-only message has no body here.
    std::string body = raw.contains("payload")
                           ? trim(backend::detail::find_part_text(raw["payload"], "text/plain"))
                           : std::string();
    if (utf8_length(body) > BODY_CHAR_CAP)
        body = utf8_prefix(body, BODY_CHAR_CAP) + "\n…(truncated)";
    const ojson received = time_value(m.received_at);
    return {record_text({{"msg_id", m.msg_id},
                         {"thread_id", m.thread_id},
                         {"from", m.sender_name + " <" + m.sender_email + ">"},
                         {"subject", m.subject},
                         {"received_at", received.is_null() ? "None" : received.get<std::string>()},
                         {"labels", list_text(m.label_ids)},
                         {"body_text", body}}),
            "Message " + msg_id};
}

// The senders of these stored messages become confirmed VIPs; best effort.
void promote_senders_to_vip(const std::string& account_name, const std::vector<std::string>& ids) {
    try {
        const auto senders = record_senders(account_name, ids);
        std::set<std::string> with_record;
        std::vector<std::string> addresses;
        std::set<std::string> seen;
        size_t missing = 0;
        for (const auto& [id, sender] : senders) {
            with_record.insert(id);
            if (!sender || sender->empty()) {
                ++missing;
                continue;
            }
            const std::string address = to_lower_ascii(*sender);
            if (seen.insert(address).second) addresses.push_back(address);
        }
        for (const auto& id : ids)
            missing += with_record.count(id) ? 0 : 1;
        confirm_vips(account_name, addresses);
        if (missing)
            log_.warning("label_emails: {} message(s) of {} have no stored sender; their senders "
                         "were not promoted to VIP",
                         missing, account_name);
    } catch (const std::exception& e) {
        log_.error("label_emails: VIP promotion failed for {}: {}", account_name, e.what());
    }
}

ToolResult label_emails(const json& input, const std::string& account_name) {
    const std::vector<std::string> ids = required_ids(input, "msg_ids");
    const std::string label_name = required_text(input, "label_name");
    const auto client = client_for(account_name);
    const auto label_map = client->list_label_map();
    const auto label = label_map.find(label_name);
    if (label == label_map.end())
        return {"Label not found in Gmail: '" + label_name + "'", "label not found"};

    const SettingsPtr settings = get_settings();
    std::optional<std::string> key;
    if (const LabelConfig* cfg = settings->label_by_name(label_name)) key = cfg->key;
    const bool category_override = key && *key != "vip" && *key != "briefed";
    const std::vector<std::string> removal = category_override
                                                 ? category_removal_ids(*settings, label_map, *key)
                                                 : std::vector<std::string>{};

    std::vector<std::string> applied, failed;
    for (const auto& id : ids)
        (client->safe_apply_label(id, label->second, removal) ? applied : failed).push_back(id);

    std::string db_warning;
    if (!applied.empty() && category_override) {
        try {
            const int changed = set_email_categories(account_name, applied, *key, "manual");
            if (changed < static_cast<int>(applied.size()))
                log_.warning("label_emails: {} of {} labelled messages of {} have a stored row",
                             changed, applied.size(), account_name);
        } catch (const std::exception& e) {
            log_.error("label_emails: local update failed for {}: {}", account_name, e.what());
            db_warning = "\nWarning: Gmail labels applied but local DB update failed; the "
                         "dashboard may show stale categories until reclassified.";
        }
    }
    if (!applied.empty() && key == "vip") promote_senders_to_vip(account_name, applied);

    std::string summary = "labeled " + std::to_string(applied.size()) + "/" +
                          std::to_string(ids.size()) + " as " + label_name;
    if (!failed.empty()) summary += " (" + std::to_string(failed.size()) + " failed)";
    std::string content = summary;
    if (!failed.empty()) content += "\nFailed message IDs: " + joined(failed, ", ");
    return {content + db_warning, summary};
}

ToolResult archive_emails(const json& input, const std::string& account_name) {
    const std::vector<std::string> ids = required_ids(input, "msg_ids");
    const auto client = client_for(account_name);
    size_t archived = 0;
    std::vector<std::pair<std::string, std::string>> failures;
    for (const auto& id : ids) {
        try {
            client->archive_message(id);
            ++archived;
        } catch (const std::exception& e) {
            log_.warning("archive_emails: {} failed: {}", id, e.what());
            failures.emplace_back(id, e.what());
        }
    }
    std::string summary = "archived " + std::to_string(archived) + "/" + std::to_string(ids.size());
    if (!failures.empty()) summary += " (" + std::to_string(failures.size()) + " failed)";
    std::string content = summary;
    if (!failures.empty()) {
        content += "\nFailures:\n";
        for (size_t i = 0; i < failures.size(); ++i)
            content += (i ? "\n  " : "  ") + failures[i].first + ": " + failures[i].second;
    }
    return {content, summary};
}

ToolResult find_follow_ups(const json& input, const std::string& account_name) {
    const int days = bounded_int(input, "days_back", FOLLOW_UP_DAYS_DEFAULT, FOLLOW_UP_DAYS_MAX);
    const AccountConfig account = get_account_manager()->get_account(account_name);
    const auto client = client_for(account_name);
    const std::string me = to_lower_ascii(account.email);
    ojson rows = ojson::array();
    std::set<std::string> handled;
    for (const auto& ref : client->fetch_recent_sent(std::max(days, 1), FOLLOW_UP_SENT_CAP)) {
        ParsedMessage sent;
        try {
            sent = client->parse_message(client->fetch_message(ref.id, "metadata"));
        } catch (const std::exception& e) {
            log_.warning("find_follow_ups: could not fetch {}: {}", ref.id, e.what());
            continue;
        }
        if (sent.thread_id.empty() || !handled.insert(sent.thread_id).second) continue;
        json thread;
        try {
            thread = client->fetch_thread(sent.thread_id);
        } catch (const std::exception& e) {
            log_.warning("find_follow_ups: could not fetch thread {}: {}", sent.thread_id,
                         e.what());
            continue;
        }
        const auto messages = thread.find("messages");
        if (messages == thread.end() || !messages->is_array() || messages->empty()) continue;
        const json& last = messages->back();
        const json headers = last.contains("payload") && last["payload"].contains("headers")
                                 ? last["payload"]["headers"]
                                 : json::array();
        if (to_lower_ascii(get_header(headers, "From")).find(me) == std::string::npos) continue;
        rows.push_back({{"thread_id", sent.thread_id},
                        {"subject", sent.subject},
                        {"sent_at", time_value(sent.received_at)},
                        {"thread_size", messages->size()}});
    }
    return {rows.empty() ? "No follow-ups detected." : detail::format_table(rows),
            std::to_string(rows.size()) + " thread(s) awaiting reply"};
}

ToolResult get_stats(const json& input, const std::string& account_name) {
    const int hours = bounded_int(input, "hours_back", STATS_HOURS_DEFAULT, STATS_HOURS_MAX);
    const auto counts = count_categories_since(
        account_name, format_db_timestamp(utc_now() - std::chrono::hours(hours)));
    long long total = 0;
    for (const auto& [key, n] : counts)
        total += n;
    ojson rows = ojson::array();
    const SettingsPtr settings = get_settings();
    for (const auto& label : settings->labels) {
        const auto it = counts.find(label.key);
        rows.push_back({{"label", label.name},
                        {"key", label.key},
                        {"count", it == counts.end() ? 0 : it->second}});
    }
    return {detail::format_table(rows),
            std::to_string(total) + " classified in last " + std::to_string(hours) + "h"};
}

ToolResult compose_with_voice(const json& input, const std::string& account_name) {
    const std::string instructions = trim(optional_text(input, "instructions"));
    if (instructions.empty())
        return {"Error: 'instructions' is required (your brief for what the email should say).",
                "missing instructions"};
    const AccountConfig account = get_account_manager()->get_account(account_name);
    const std::string reply_to = trim(optional_text(input, "reply_to_msg_id"));
    try {
        std::string body, mode;
        std::vector<std::pair<std::string, std::string>> metadata;
        if (!reply_to.empty()) {
            const DraftResult draft = draft_for(account, reply_to, instructions);
            body = draft.draft_text;
            metadata = {{"mode", "reply"},
                        {"to", draft.to},
                        {"subject", draft.subject},
                        {"thread_id", draft.thread_id},
                        {"in_reply_to", draft.in_reply_to},
                        {"references", draft.references}};
            mode = "reply";
        } else {
            const std::string to = trim(optional_text(input, "to"));
            const std::string subject = trim(optional_text(input, "subject"));
            if (to.empty())
                return {"Error: 'to' is required for fresh emails (or pass 'reply_to_msg_id' to "
                        "make this a reply).",
                        "missing recipient"};
            body = draft_new(account, to, subject, instructions);
            metadata = {{"mode", "fresh"}, {"to", to}, {"subject", subject}};
            mode = "fresh";
        }
        return {"DRAFT BODY (voice-aware \u2014 pass to create_draft to persist):\n\n" + body +
                    "\n\nMETADATA: " + metadata_text(metadata),
                mode + " draft, " + std::to_string(word_count(body)) + " words"};
    } catch (const GmailHttpError& e) {
        if (e.status == 404)
            return {"Error: message '" + reply_to + "' not found in " + account_name +
                        ". It may have been deleted, archived to trash, or belongs to a "
                        "different account.",
                    "message not found"};
        return {std::string("Error: Gmail API error while drafting (") + e.what() + ").",
                "gmail api error"};
    } catch (const AnthropicApiError& e) {
        return {std::string("Error: Claude API error while generating the draft (") + e.what() +
                    ").",
                "anthropic api error"};
    } catch (const GenerationError& e) {
        return {std::string("Error: draft generation failed \u2014 ") + e.what(),
                "draft generation failed"};
    }
}

json schema(const char* name, const std::string& description, json properties,
            std::vector<std::string> required = {}) {
    json input = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) input["required"] = std::move(required);
    return {{"name", name}, {"description", description}, {"input_schema", std::move(input)}};
}

} // namespace

std::string detail::format_table(const ojson& rows) {
    if (!rows.is_array() || rows.empty()) return "(no rows)";
    std::vector<std::string> columns;
    for (const auto& [key, value] : rows.front().items())
        columns.push_back(key);
    std::string out = joined(columns, "\t");
    for (const auto& row : rows) {
        std::vector<std::string> cells;
        for (const auto& column : columns)
            cells.push_back(row.contains(column) ? cell_text(row[column]) : "null");
        out += "\n" + joined(cells, "\t");
    }
    return out;
}

json tool_schemas() {
    return json::array({
        schema("search_emails",
               "Search the active account's Gmail with a query in the syntax of Gmail's search "
               "box and list at most max_results messages, each with msg_id, thread_id, sender, "
               "subject, snippet and received_at. Useful operators: from:, subject:, is:unread, "
               "after:YYYY/MM/DD.",
               {{"query",
                 {{"type", "string"},
                  {"description", "A Gmail query, e.g. 'from:@acme.com after:2026/03/01'."}}},
                {"max_results",
                 {{"type", "integer"},
                  {"default", SEARCH_DEFAULT},
                  {"minimum", 1},
                  {"maximum", SEARCH_MAX},
                  {"description", "How many messages to list: 20 by default, 50 at most."}}}},
               {"query"}),
        schema("get_email_detail",
               "Return the headers and the complete plain-text body of one message, given its "
               "msg_id.",
               {{"msg_id", {{"type", "string"}, {"description", "A Gmail message id."}}}},
               {"msg_id"}),
        schema("label_emails",
               "Put a Gmail label, given by its display name (for example '\U0001F9FE Receipts'), "
               "on one or more messages. The user must confirm this action.",
               {{"msg_ids",
                 {{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"minItems", 1},
                  {"description", "The messages to label."}}},
                {"label_name",
                 {{"type", "string"},
                  {"description", "The label's name exactly as Gmail shows it."}}}},
               {"msg_ids", "label_name"}),
        schema("archive_emails",
               "Archive messages: take the INBOX label off them. The user must confirm this "
               "action.",
               {{"msg_ids",
                 {{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"minItems", 1},
                  {"description", "The messages to archive."}}}},
               {"msg_ids"}),
        schema("find_follow_ups",
               "Find threads the user wrote to recently in which the newest message is still the "
               "user's own, so that an answer may be outstanding.",
               {{"days_back",
                 {{"type", "integer"},
                  {"default", FOLLOW_UP_DAYS_DEFAULT},
                  {"minimum", 1},
                  {"maximum", FOLLOW_UP_DAYS_MAX},
                  {"description", "How many days of sent mail to look at (7 by default)."}}}}),
        schema("get_stats",
               "Counts of classified mail per label for the active account, from the local "
               "store (how the classifier decided).",
               {{"hours_back",
                 {{"type", "integer"},
                  {"default", STATS_HOURS_DEFAULT},
                  {"minimum", 1},
                  {"maximum", STATS_HOURS_MAX},
                  {"description", "The window in hours (24 by default)."}}}}),
        schema("compose_with_voice",
               "Write the BODY of an e-mail in the user's voice from the layered voice profile "
               "(the account's rules plus the shared core voice). Returns plain text only and "
               "stores nothing in Gmail: to keep it as a draft, pass the body to Google's "
               "create_draft tool. For a reply set reply_to_msg_id; recipient and subject then "
               "follow from the incoming message.",
               {{"instructions",
                 {{"type", "string"},
                  {"description", "The brief, in plain words, of what the e-mail is to say."}}},
                {"reply_to_msg_id",
                 {{"type", "string"},
                  {"description", "The Gmail message to answer; recipient, subject and "
                                  "threading come from it."}}},
                {"to",
                 {{"type", "string"},
                  {"description", "Recipient of a new e-mail; needed without reply_to_msg_id."}}},
                {"subject",
                 {{"type", "string"},
                  {"description", "Subject of a new e-mail; needed without reply_to_msg_id."}}}},
               {"instructions"}),
    });
}

ToolResult execute_tool(const std::string& name, const json& tool_input,
                        const std::string& account_name) {
    static const std::map<std::string, ToolResult (*)(const json&, const std::string&)> tools = {
        {"search_emails", search_emails},
        {"get_email_detail", get_email_detail},
        {"label_emails", label_emails},
        {"archive_emails", archive_emails},
        {"find_follow_ups", find_follow_ups},
        {"get_stats", get_stats},
        {"compose_with_voice", compose_with_voice},
    };
    const auto tool = tools.find(name);
    if (tool == tools.end()) throw std::invalid_argument("Unknown tool: " + name);
    const json input = tool_input.is_object() ? tool_input : json::object();
    return tool->second(input, account_name);
}

} // namespace backend
