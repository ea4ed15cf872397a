// The triaged inbox: summary, lists, stats, a message's body, the last briefing, archive,
// sort, and the VIP list.
#include "accounts.h"
#include "config.h"
#include "database.h"
#include "errors.h"
#include "support/logging.h"
#include "support/text.h"
#include "telemetry_init.h"
#include "triage.h"
#include "web/routes.h"
#include "web/schemas.h"
#include "web/telemetry.h"

using namespace support;
using ojson = nlohmann::ordered_json;

namespace backend::web {
namespace {

Logger log_("backend.main");

// Answers of the read routes the dashboard polls, kept while this process has written nothing
// to the database and for at most a second (for the writes of another process, such as a
// sweep on the command line, and for the window's moving start).
class ReadCache {
  public:
    template <typename Build> std::string get(const std::string& key, Build&& build) {
        const uint64_t writes = committed_write_count();
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            const auto it = entries_.find(key);
            if (it != entries_.end() && it->second.writes == writes &&
                now - it->second.built < std::chrono::seconds(1))
                return it->second.body;
        }
        std::string body = build();
        std::lock_guard lock(mutex_);
        if (entries_.size() > 64) entries_.clear(); // a few accounts; never grows without bound
        entries_[key] = {writes, now, body};
        return body;
    }

  private:
    struct Entry {
        uint64_t writes = 0;
        std::chrono::steady_clock::time_point built;
        std::string body;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

ReadCache& read_cache() {
    static ReadCache* cache = new ReadCache(); // outlives request threads at exit
    return *cache;
}

Response cached_json(const std::string& key, const std::function<ojson()>& build) {
    Response r;
    r.status = 200;
    r.body = read_cache().get(
        key, [&] { return build().dump(-1, ' ', false, ojson::error_handler_t::replace); });
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

ojson label_counts_json(const std::vector<LabelCount>& counts) {
    ojson list = ojson::array();
    for (const auto& c : counts)
        list.push_back({{"key", c.key}, {"name", c.name}, {"count", c.count}});
    return list;
}

ojson inbox_email_json(const EmailRecord& r) {
    return {{"msg_id", r.gmail_msg_id},
            {"thread_id", text_or_null(r.thread_id)},
            {"sender_name", text_or_null(unescape(r.sender_name))},
            {"sender_email", text_or_null(r.sender_email)},
            {"subject", text_or_null(unescape(r.subject))},
            {"snippet", text_or_null(unescape(r.snippet))},
            {"received_at", stored_time(r.received_at)},
            {"category", text_or_null(r.classified_label)},
            {"classifier_used", text_or_null(r.classifier_used)},
            {"account_name", r.account_name}};
}

ojson email_list_json(const std::vector<EmailRecord>& rows) {
    ojson list = ojson::array();
    for (const auto& r : rows)
        list.push_back(inbox_email_json(r));
    return list;
}

ojson last_briefing_json(const std::optional<BriefingRun>& run) {
    const auto started = run ? parse_db_timestamp(run->started_at) : std::nullopt;
    if (!run)
        return {{"started_at", nullptr},
                {"finished_at", nullptr},
                {"triggered_by", nullptr},
                {"messages_processed", 0},
                {"action_needed", 0},
                {"personal", 0},
                {"follow_ups", 0},
                {"digest_sent", false},
                {"notification_sent", false},
                {"is_stale", compute_is_stale(std::nullopt)},
                {"error", nullptr},
                {"summary", nullptr}};
    return {{"started_at", stored_time(run->started_at)},
            {"finished_at", stored_time(run->finished_at)},
            {"triggered_by", run->triggered_by},
            {"messages_processed", run->messages_processed},
            {"action_needed", run->action_needed},
            {"personal", run->personal},
            {"follow_ups", run->follow_ups},
            {"digest_sent", run->digest_sent},
            {"notification_sent", run->notification_sent},
            {"is_stale", compute_is_stale(started)},
            {"error", text_or_null(run->error)},
            {"summary", text_or_null(run->summary)}};
}

// The account of a triage action: enabled (409) and with a usable client (502).
std::shared_ptr<GmailClient> action_client(const AccountConfig& account) {
    if (!account.enabled) throw HttpError(409, "Account " + account.name + " is disabled");
    try {
        return get_account_manager()->get_client(account.name);
    } catch (const AccountAuthError& e) {
        throw HttpError(502, e.what());
    }
}

ojson vip_json(const VIPEntry& e) {
    return {{"email", e.email}, {"status", e.status}, {"account_name", e.account_name}};
}

void register_read_routes(App& app) {
    app.route("GET", "/api/accounts/{name}/summary", [](Request& req, RequestContext&) {
        const AccountConfig account = resolve_account(req);
        return cached_json("summary\n" + account.name + "\n" + account.email, [&] {
            const auto run = latest_briefing_run(account.name);
            return ojson{
                {"name", account.name},
                {"email", account.email},
                {"last_briefing_at", run ? stored_time(run->finished_at) : ojson(nullptr)},
                {"last_briefing_processed", run ? run->messages_processed : 0},
                {"label_counts", label_counts_json(label_counts_for_account(account.name, 24))}};
        });
    });

    app.route("GET", "/api/accounts/{name}/inbox", [](Request& req, RequestContext&) {
        const AccountConfig account = resolve_account(req);
        return cached_json("inbox\n" + account.name + "\n" + account.email, [&] {
            const InboxLists lists = account_inbox(account);
            return ojson{{"important", email_list_json(lists.important)},
                         {"action_needed", email_list_json(lists.action_needed)},
                         {"personal", email_list_json(lists.personal)},
                         {"vip", email_list_json(lists.vip)},
                         {"follow_up", email_list_json(lists.follow_up)},
                         {"uncategorized", email_list_json(lists.uncategorized)}};
        });
    });

    app.route("GET", "/api/accounts/{name}/stats", [](Request& req, RequestContext&) {
        const AccountConfig account = resolve_account(req);
        const int hours = INBOX_WINDOW_DAYS * 24;
        // Beyond the window's counts: the same counts day by day, for the chart over time.
        ojson daily = ojson::array();
        for (const auto& day : daily_label_counts(account.name, INBOX_WINDOW_DAYS)) {
            ojson counts = ojson::object();
            for (const auto& [key, n] : day.counts)
                counts[key] = n;
            daily.push_back({{"day", day.day}, {"counts", counts}});
        }
        return Response::json(ojson{
            {"label_counts", label_counts_json(label_counts_for_account(account.name, hours))},
            {"window_hours", hours},
            {"daily", daily}});
    });

    app.route("GET", "/api/accounts/{name}/messages/{msg_id}/body",
              [](Request& req, RequestContext&) {
                  const AccountConfig account = resolve_account(req);
                  const std::string& msg_id = req.path_params.at("msg_id");
                  // An AccountAuthError answers 401; the enabled flag is not checked here.
                  const auto client = get_account_manager()->get_client(account.name);
                  const json raw = client->fetch_message(msg_id, "full");
                  const std::string body = raw.contains("payload") && raw["payload"].is_object()
                                               ? extract_body_text(raw["payload"])
                                               : std::string();
                  return Response::json(ojson{{"msg_id", msg_id}, {"body", body}});
              });

    app.route("GET", "/api/accounts/{name}/last-briefing", [](Request& req, RequestContext&) {
        return Response::json(last_briefing_json(latest_briefing_run(resolve_account(req).name)));
    });
}

void register_action_routes(App& app) {
    app.route(
        "POST", "/api/accounts/{name}/archive",
        [&app](Request& req, RequestContext&) {
            const AccountConfig account = resolve_account(req);
            BodyReader body(req);
            const std::string msg_id = body.required_str("msg_id");
            body.finish();
            const auto client = action_client(account);
            try {
                archive_message(*client, account.name, msg_id);
            } catch (const std::exception& e) {
                log_.exception("{}: archiving {} failed", account.name, msg_id);
                throw HttpError(502, std::string("Gmail archive failed: ") + e.what());
            }
            track_safe(app,
                       telemetry::TriageArchive({.account_index = account_index(account.name)}));
            return Response::json(
                ojson{{"msg_id", msg_id}, {"archived", true}, {"detail", "Removed from inbox"}});
        },
        RouteOptions{.body = BodyKind::Json});

    app.route(
        "POST", "/api/accounts/{name}/label",
        [&app](Request& req, RequestContext& ctx) {
            const AccountConfig account = resolve_account(req);
            BodyReader body(req);
            const std::string msg_id = body.required_str("msg_id");
            const std::string label_name = body.required_str("label_name");
            body.finish();
            const auto client = action_client(account);
            // A label missing from the mailbox throws KeyLookupError: 404.
            ApplyLabelResult r = apply_label(*client, account.name, msg_id, label_name);
            if (r.retro) ctx.add_background_task([job = *r.retro] { retro_relabel_sender(job); });
            if (r.applied && r.new_key)
                track_safe(app, telemetry::TriageLabelApplied(
                                    {.account_index = account_index(account.name),
                                     .category = telemetry::category_for_label_key(*r.new_key)}));
            return Response::json(
                ojson{{"msg_id", msg_id},
                      {"label_name", label_name},
                      {"applied", r.applied},
                      {"detail", r.applied ? "Label applied" : "Gmail rejected the label call"},
                      {"gmail_labels", r.gmail_labels},
                      {"retro_queued", r.retro ? r.retro_queued : 0},
                      {"sender_rule_for", text_or_null(r.sender_rule_for)}});
        },
        RouteOptions{.body = BodyKind::Json});
}

void register_vip_routes(App& app) {
    // Beyond the VIP list: the senders the user may want to confirm, from the stored mail.
    app.route("GET", "/api/accounts/{name}/vip-suggestions", [](Request& req, RequestContext&) {
        ojson list = ojson::array();
        for (const auto& s : vip_suggestions(resolve_account(req)))
            list.push_back({{"email", s.email}, {"name", s.name}, {"count", s.count}});
        return Response::json(ojson{{"suggestions", list}});
    });

    app.route("GET", "/api/vips", [](Request&, RequestContext&) {
        ojson confirmed = ojson::array(), snoozed = ojson::array();
        for (const auto& e : list_all_vip_entries()) {
            if (e.status == "confirmed") confirmed.push_back(vip_json(e));
            if (e.status == "snoozed") snoozed.push_back(vip_json(e));
        }
        return Response::json(ojson{{"confirmed", confirmed}, {"snoozed", snoozed}});
    });

    app.route(
        "POST", "/api/vips",
        [](Request& req, RequestContext&) {
            BodyReader body(req);
            const std::string email = body.required_str("email", {.min_length = 3});
            const std::string action =
                body.choice("action", {"confirm", "snooze", "remove"}, std::nullopt);
            const std::string account_name = body.required_str("account_name");
            body.finish();
            get_settings()->account(account_name); // 404 "Unknown account: {name}"
            const std::string address = to_lower_ascii(email);
            std::string detail;
            if (action == "remove") {
                detail =
                    "Removed " + std::to_string(delete_vip_entry(account_name, address)) + " entry";
            } else {
                const std::string status = action == "confirm" ? "confirmed" : "snoozed";
                set_vip_status(account_name, address, status);
                detail = "Status set to " + status;
            }
            return Response::json(ojson{{"email", email},
                                        {"action", action},
                                        {"account_name", account_name},
                                        {"detail", detail}});
        },
        RouteOptions{.body = BodyKind::Json});
}

} // namespace

void register_inbox_routes(App& app) {
    register_read_routes(app);
    register_action_routes(app);
    register_vip_routes(app);
}

} // namespace backend::web
