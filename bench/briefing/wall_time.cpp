// Wall time of one briefing run over a mailbox of unread messages on the Gmail emulator, with a
// fixed latency on every call and Gmail's per-user quota enforced, printed beside the
// quota-bound minimum: the Gmail units the run spent divided by 250 units per second.
//
// Usage: briefing_wall_time [MESSAGES=200] [LATENCY_MS=100] [ACCOUNTS=1]
//
// With more than one account, the daily briefing runs them all (side by side, one combined
// push). The emulator serves one mailbox, so the accounts read the same mail; its quota is
// then that many users' worth, as each account has a quota of its own at Gmail.
#include "accounts.h"
#include "briefing.h"
#include "config.h"
#include "database.h"
#include "paths.h"
#include "scheduler.h"
#include "sandbox/gmail_emulator.h"
#include "support/env.h"
#include "support/files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double QUOTA_UNITS_PER_SECOND = 250;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gmail's documented cost of each method, as the emulator charges it.
double units_of(const sandbox::RecordedCall& call) {
    const std::string& p = call.path;
    const auto has = [&p](const char* s) { return p.find(s) != std::string::npos; };
    if (has("/messages/send")) return 100;
    if (has("/threads/")) return 10;
    if (has("/labels")) return call.method == "POST" ? 5 : 1;
    if (has("/profile")) return 1;
    return 5; // messages.list, messages.get, messages.modify
}

std::string kind_of(const sandbox::RecordedCall& call) {
    const std::string& p = call.path;
    const auto has = [&p](const char* s) { return p.find(s) != std::string::npos; };
    if (has("/messages/send")) return "messages.send";
    if (has("/threads/")) return call.method == "GET" ? "threads.get" : "threads.modify";
    if (has("/labels")) return "labels." + std::string(call.method == "GET" ? "list" : "create");
    if (p.ends_with("/modify")) return "messages.modify";
    if (p.ends_with("/messages")) return "messages.list";
    if (p.rfind("/gmail/", 0) == 0) return "messages.get";
    return "oauth";
}

// The unread mail of a busy morning: people who write, ask and chat, and automated senders.
void fill_mailbox(sandbox::GmailEmulator& emu, int messages) {
    const char* people[] = {"Ana Lima <ana@lima.br>", "Bo Chen <bo@chen.org>",
                            "Cara Diaz <cara@diaz.es>", "Dev Patel <dev@corp.example>"};
    const char* automated[] = {"Shop <deals@shop.example>", "noreply@bank.example",
                               "Weekly Digest <newsletter@news.example>",
                               "Parcel Tracking <tracking@parcel.example>"};
    for (int i = 0; i < messages; ++i) {
        sandbox::NewMessage m;
        m.to = emu.email();
        m.internal_date_ms = now_ms() - int64_t{i} * 5 * 60'000;
        if (i % 2 == 0) {
            m.from = people[i / 2 % 4];
            m.subject = i % 4 == 0 ? "Can you confirm the plan for Friday?" : "Photos and news";
            m.text = i % 4 == 0 ? "Please let me know by Thursday." : "Here they are, enjoy.";
        } else {
            m.from = automated[i / 2 % 4];
            m.subject = "Your update #" + std::to_string(i);
            m.text = "Your order has shipped. Track your package. Unsubscribe at any time.";
        }
        emu.add_message(m);
    }
    // A few sent threads of the last days, half of them answered, for the follow-up scan.
    for (int i = 0; i < 10; ++i) {
        sandbox::NewMessage sent;
        sent.from = emu.email();
        sent.to = "client" + std::to_string(i) + "@corp.example";
        sent.subject = "Proposal " + std::to_string(i);
        sent.text = "Any thoughts?";
        sent.labels = {"SENT"};
        sent.internal_date_ms = now_ms() - int64_t{i + 1} * 3'600'000;
        const std::string id = emu.add_message(sent);
        if (i % 2) continue;
        sandbox::NewMessage reply;
        reply.from = "Client <" + sent.to + ">";
        reply.to = emu.email();
        reply.subject = "Re: Proposal " + std::to_string(i);
        reply.text = "Looks good.";
        reply.labels = {"INBOX"};
        reply.thread_id = emu.message_json(id)["threadId"].get<std::string>();
        reply.internal_date_ms = sent.internal_date_ms + 60'000;
        emu.add_message(reply);
    }
}

} // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 200;
    const int latency_ms = argc > 2 ? std::atoi(argv[2]) : 100;
    const int accounts = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;

    std::string home_template =
        (fs::temp_directory_path() / "nimbal-briefing-bench-XXXXXX").string();
    if (!::mkdtemp(home_template.data())) return 1;
    const fs::path home(home_template);
    support::env_set("NIMBAL_EMAIL_HOME", home.string());
    for (const char* v : {"ANTHROPIC_API_KEY", "NTFY_TOPIC", "DATABASE_URL", "SITE_URL"})
        support::env_unset(v);

    sandbox::GmailEmulator emu;
    emu.start();
    support::env_set("NIMBAL_EMAIL_GMAIL_API_URL", emu.base_url());
    backend::bootstrap_app_home();
    std::string yaml = "accounts:\n";
    support::atomic_write_file(home / "credentials" / "client_secret.json",
                               emu.client_secret_json().dump());
    for (int i = 0; i < accounts; ++i) {
        const std::string name = i == 0 ? "bench" : "bench" + std::to_string(i + 1);
        const std::string email = i == 0 ? emu.email() : name + "@example.com";
        yaml += "  - name: " + name + "\n    email: " + email +
                "\n    enabled: true\n    classifier: heuristic\n";
        fs::create_directories(home / "credentials" / name);
        support::atomic_write_file(home / "credentials" / name / "token.json",
                                   emu.authorized_user_json(emu.issue_tokens()).dump());
    }
    support::atomic_write_file(home / "config" / "accounts.yaml", yaml);
    backend::clear_settings_cache();
    backend::init_db();

    const auto client = backend::get_account_manager()->get_client("bench");
    for (const auto& label : backend::get_settings()->labels)
        client->call("POST", "labels", {}, nlohmann::json{{"name", label.name}});
    fill_mailbox(emu, messages);

    sandbox::Knobs knobs;
    knobs.latency_ms = latency_ms;
    knobs.quota_enabled = true;
    knobs.quota_units_per_second = QUOTA_UNITS_PER_SECOND * accounts;
    knobs.quota_burst_units = QUOTA_UNITS_PER_SECOND * accounts;
    emu.set_knobs(knobs);
    emu.clear_calls();

    const auto started = Clock::now();
    backend::BriefingResult result;
    if (accounts == 1) {
        result = backend::run_briefing(backend::get_settings()->account("bench"));
    } else {
        const auto results = backend::run_daily_briefing_now();
        result = results.at(0);
        for (const auto& r : results)
            if (r.error) result.error = r.account_name + ": " + *r.error;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    double units = 0;
    int refused = 0;
    std::map<std::string, int> by_kind;
    const auto calls = emu.calls();
    for (const auto& call : calls) {
        if (call.status == 429) ++refused;
        if (call.status >= 400 || kind_of(call) == "oauth") continue;
        units += units_of(call);
        ++by_kind[kind_of(call)];
    }
    // Each account spends its share on a quota of its own.
    const double minimum = units / accounts / QUOTA_UNITS_PER_SECOND;

    std::printf("briefing of %d unread messages, %d ms per call, quota %.0f units/s", messages,
                latency_ms, QUOTA_UNITS_PER_SECOND);
    if (accounts > 1) std::printf(" per account, %d accounts side by side", accounts);
    std::printf("\n");
    std::printf("  processed %d, error %s, digest sent %s\n", result.messages_processed,
                result.error ? result.error->c_str() : "none", result.digest_sent ? "yes" : "no");
    std::printf("  Gmail calls %zu (refused for quota: %d)\n", calls.size(), refused);
    for (const auto& [kind, n] : by_kind)
        std::printf("    %-16s %5d\n", kind.c_str(), n);
    std::printf("  units spent          %8.0f\n", units);
    std::printf("  quota-bound minimum  %8.1f s%s\n", minimum, accounts > 1 ? " (one account's)" : "");
    std::printf("  wall time            %8.1f s  (%.1fx the minimum)\n", seconds,
                seconds / minimum);

    emu.stop();
    support::env_unset("NIMBAL_EMAIL_GMAIL_API_URL");
    std::error_code ec;
    fs::remove_all(home, ec);
    return result.error ? 1 : 0;
}
