// The /_emulator/ control API for tests and the sandbox: state, knobs, faults, tokens.
#include "sandbox/api_error.h"
#include "sandbox/mime.h"
#include "sandbox/service.h"

#include "support/crypto.h"

namespace sandbox {
namespace {

nlohmann::json knobs_json(const Knobs& k) {
    return {{"latency_ms", k.latency_ms},
            {"quota_enabled", k.quota_enabled},
            {"quota_units_per_second", k.quota_units_per_second},
            {"quota_burst_units", k.quota_burst_units},
            {"deny_consent", k.deny_consent},
            {"access_token_lifetime_s", k.access_token_lifetime_s}};
}

void merge_knobs(Knobs& k, const nlohmann::json& j) {
    k.latency_ms = j.value("latency_ms", k.latency_ms);
    k.quota_enabled = j.value("quota_enabled", k.quota_enabled);
    k.quota_units_per_second = j.value("quota_units_per_second", k.quota_units_per_second);
    k.quota_burst_units = j.value("quota_burst_units", k.quota_burst_units);
    k.deny_consent = j.value("deny_consent", k.deny_consent);
    k.access_token_lifetime_s = j.value("access_token_lifetime_s", k.access_token_lifetime_s);
    if (k.latency_ms < 0 || k.quota_units_per_second <= 0 || k.quota_burst_units <= 0 ||
        k.access_token_lifetime_s < 0)
        throw bad_request("Knob values must be positive");
}

nlohmann::json fault_json(const FaultRule& f) {
    return {{"method", f.method},
            {"path", f.path},
            {"status", f.status},
            {"count", f.count},
            {"close_connection", f.close_connection}};
}

HttpReply ok_json(const nlohmann::json& j) {
    return HttpReply::json(200, j.dump(2));
}

} // namespace

HttpReply Service::control(const HttpRequest& request, const std::vector<std::string>& seg) {
    // Browsers cannot send a cross-origin POST with this content type without a preflight,
    // which this API never grants, so a web page cannot drive the sandbox.
    if (request.method == "POST" && request.media_type() != "application/json")
        throw bad_request("Control requests need Content-Type: application/json");
    nlohmann::json body = nlohmann::json::object();
    if (!request.body.empty()) {
        body = nlohmann::json::parse(request.body);
        if (!body.is_object()) throw bad_request("Expected a JSON object");
    }
    const std::string& m = request.method;
    const std::string what = seg.size() > 1 ? seg[1] : "";

    if (what == "reset" && m == "POST") {
        reset_locked();
        return ok_json({{"ok", true}});
    }
    if (what == "seed" && m == "POST") {
        seed_locked(body.value("now_ms", int64_t{0}) ? body.value("now_ms", int64_t{0}) : now_ms());
        return ok_json(
            {{"messages", mailbox.message_count()}, {"threads", mailbox.thread_count()}});
    }
    if (what == "messages" && seg.size() == 2 && m == "POST") {
        NewMessage msg;
        if (body.contains("raw")) {
            const auto raw = support::base64url_decode(body["raw"].get<std::string>());
            if (!raw) throw bad_request("raw is not base64");
            msg.raw = *raw;
        }
        msg.from = body.value("from", "");
        msg.to = body.value("to", "");
        msg.cc = body.value("cc", "");
        msg.subject = body.value("subject", "");
        msg.text = body.value("text", "");
        msg.html = body.value("html", "");
        msg.message_id = body.value("message_id", "");
        msg.in_reply_to = body.value("in_reply_to", "");
        msg.references = body.value("references", "");
        msg.internal_date_ms = body.value("internal_date_ms", int64_t{0});
        if (body.contains("labels")) msg.labels = body["labels"].get<std::vector<std::string>>();
        msg.thread_id = body.value("thread_id", "");
        const std::string id = add_message_locked(msg);
        return ok_json({{"id", id}, {"threadId", mailbox.find(id)->thread_id}});
    }
    if (what == "messages" && seg.size() == 4 && seg[3] == "labels" && m == "GET") {
        const StoredMessage* msg = mailbox.find(seg[2]);
        if (!msg) throw not_found();
        nlohmann::json names = nlohmann::json::array();
        for (const auto& id : msg->label_ids)
            if (const Label* l = mailbox.label_by_id(id)) names.push_back(l->name);
        return ok_json({{"labelIds", msg->label_ids}, {"labelNames", names}});
    }
    if (what == "sent" && m == "GET") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& s : sent_locked())
            list.push_back({{"id", s.id},
                            {"threadId", s.thread_id},
                            {"from", s.from},
                            {"to", s.to},
                            {"cc", s.cc},
                            {"subject", s.subject},
                            {"in_reply_to", s.in_reply_to},
                            {"references", s.references},
                            {"text", s.text},
                            {"html", s.html},
                            {"labelIds", s.label_ids},
                            {"internal_date_ms", s.internal_date_ms}});
        return ok_json({{"messages", list}});
    }
    if (what == "knobs") {
        if (m == "POST") merge_knobs(knobs, body);
        return ok_json(knobs_json(knobs));
    }
    if (what == "faults") {
        if (m == "DELETE") faults.clear();
        if (m == "POST") {
            FaultRule f;
            f.method = body.value("method", f.method);
            f.path = body.value("path", f.path);
            f.status = body.value("status", f.status);
            f.count = body.value("count", f.count);
            f.close_connection = body.value("close_connection", f.close_connection);
            if (f.count < 1 || (!f.close_connection && (f.status < 400 || f.status > 599)))
                throw bad_request("A fault needs a count of at least 1 and an error status");
            faults.push_back(f);
        }
        nlohmann::json list = nlohmann::json::array();
        for (const auto& f : faults)
            list.push_back(fault_json(f));
        return ok_json({{"faults", list}});
    }
    if (what == "revoke" && m == "POST") {
        if (!oauth.revoke(body.value("refresh_token", ""))) throw not_found();
        return ok_json({{"revoked", true}});
    }
    if (what == "expire-access-tokens" && m == "POST") {
        oauth.expire_access_tokens();
        return ok_json({{"ok", true}});
    }
    if (what == "tokens" && m == "POST") {
        const TokenGrant g = oauth.issue(body.value("scope", std::string(GMAIL_SCOPES)), now_ms(),
                                         knobs.access_token_lifetime_s);
        return ok_json({{"access_token", g.access_token},
                        {"refresh_token", g.refresh_token},
                        {"expires_in", g.expires_in},
                        {"scope", g.scope},
                        {"token_type", "Bearer"}});
    }
    if (what == "client" && m == "GET") return ok_json(client_json_locked());
    if (what == "calls") {
        if (m == "DELETE") call_log.clear();
        nlohmann::json list = nlohmann::json::array();
        for (const auto& c : call_log)
            list.push_back(
                {{"method", c.method}, {"path", c.path}, {"query", c.query}, {"status", c.status}});
        return ok_json({{"calls", list}});
    }
    throw not_found();
}

} // namespace sandbox
