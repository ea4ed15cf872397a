// The Gmail client against the Gmail emulator over real HTTP.
#include "accounts.h"
#include "errors.h"
#include "support/crypto.h"
#include "support/gmail_fixture.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "support/mime_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace backend;
using namespace support;
using testsupport::GmailFixture;

namespace {

std::shared_ptr<GmailClient> client_of(GmailFixture& f) {
    return get_account_manager()->get_client(f.account());
}

std::vector<std::string> list_queries(const sandbox::GmailEmulator& emu) {
    std::vector<std::string> out;
    for (const auto& c : emu.calls())
        if (c.method == "GET" && c.path == "/gmail/v1/users/me/messages") out.push_back(c.query);
    return out;
}

bool has_param(const std::string& query, const std::string& param) {
    return ("&" + query + "&").find("&" + param + "&") != std::string::npos;
}

sandbox::NewMessage unread(const std::string& subject,
                           const std::string& from = "Ann <ann@example.org>") {
    sandbox::NewMessage m;
    m.from = from;
    m.to = sandbox::DEFAULT_ACCOUNT_EMAIL;
    m.subject = subject;
    m.text = "Body of " + subject;
    return m;
}

} // namespace

TEST(GmailClient, ListsPagesOfAtMostOneHundred) {
    GmailFixture f;
    for (int i = 0; i < 120; ++i)
        f.emulator().add_message(unread("m" + std::to_string(i)));
    auto client = client_of(f);
    f.emulator().clear_calls();

    const auto refs = client->fetch_unread_inbox(24, 250);
    EXPECT_EQ(refs.size(), 120u);
    const auto queries = list_queries(f.emulator());
    ASSERT_EQ(queries.size(), 2u) << "stops when no next page token comes back";
    EXPECT_TRUE(has_param(queries[0], "maxResults=100"));
    EXPECT_TRUE(has_param(queries[1], "maxResults=100"));
    EXPECT_NE(queries[0].find("q=is%3Aunread%20in%3Ainbox%20after%3A"), std::string::npos)
        << queries[0];

    f.emulator().clear_calls();
    EXPECT_EQ(client->fetch_unread_inbox(24, 30).size(), 30u);
    EXPECT_TRUE(has_param(list_queries(f.emulator())[0], "maxResults=30"));
}

TEST(GmailClient, ListMessagesPageClampsAndLogsFailures) {
    GmailFixture f;
    f.emulator().add_message(unread("one"));
    auto client = client_of(f);
    f.emulator().clear_calls();
    client->list_messages_page("in:inbox", 0);
    client->list_messages_page("in:inbox", 10000);
    const auto queries = list_queries(f.emulator());
    EXPECT_TRUE(has_param(queries[0], "maxResults=1"));
    EXPECT_TRUE(has_param(queries[1], "maxResults=500"));

    f.emulator().add_fault({.method = "GET",
                            .path = "/gmail/v1/users/me/messages",
                            .status = 503,
                            .count = backend::detail::call_policy().attempts});
    LogCapture logs;
    EXPECT_THROW(client->list_messages_page("from:x", 5, std::string("tok")), GmailHttpError);
    EXPECT_TRUE(
        logs.contains("ERROR backend.gmail_client: list_messages_page failed: query='from:x' "
                      "page_token=tok status=503"));
}

TEST(GmailClient, FetchesAndParsesMessagesAndThreads) {
    GmailFixture f;
    sandbox::NewMessage m = unread("Caf\u00e9 plans", "\"Lee, Jordan\" <Jordan@Example.ORG>");
    m.text = "Plain caf\u00e9 body";
    m.html = "<p>HTML body</p>";
    const std::string id = f.emulator().add_message(m);
    auto client = client_of(f);

    const auto parsed = client->parse_message(client->fetch_message(id));
    EXPECT_EQ(parsed.msg_id, id);
    EXPECT_FALSE(parsed.thread_id.empty());
    EXPECT_EQ(parsed.sender_name, "Lee, Jordan");
    EXPECT_EQ(parsed.sender_email, "jordan@example.org");
    EXPECT_EQ(parsed.subject, "Caf\u00e9 plans");
    EXPECT_EQ(parsed.body_text, "Plain caf\u00e9 body");
    EXPECT_TRUE(parsed.received_at.has_value());
    EXPECT_NE(std::find(parsed.label_ids.begin(), parsed.label_ids.end(), "UNREAD"),
              parsed.label_ids.end());

    const json thread = client->fetch_thread(parsed.thread_id);
    ASSERT_EQ(thread["messages"].size(), 1u);
    EXPECT_EQ(get_header(thread["messages"][0]["payload"]["headers"], "from"),
              "\"Lee, Jordan\" <Jordan@Example.ORG>");

    try {
        client->fetch_message("0123456789abcdef");
        FAIL();
    } catch (const GmailHttpError& e) {
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(e.reason, "notFound");
    }
    EXPECT_THROW(client->parse_message(json::object()), std::runtime_error);
}

TEST(GmailClient, LabelsArchiveAndCounts) {
    GmailFixture f;
    const std::string id = f.emulator().add_message(unread("label me"));
    auto client = client_of(f);
    const auto labels = client->list_label_map();
    ASSERT_TRUE(labels.count("INBOX"));
    EXPECT_FALSE(labels.count("Nimbal/Work")) << "the client never creates labels";
    const std::string work =
        client->call("POST", "labels", {}, json{{"name", "Nimbal/Work"}})["id"];
    EXPECT_EQ(client->list_label_map().at("Nimbal/Work"), work);

    client->apply_label(id, work);
    EXPECT_EQ(client->count_label_messages(work), 1);
    client->archive_message(id);
    auto ids = f.emulator().label_ids(id);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "INBOX"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), work), 1);
    client->remove_label(id, work);
    EXPECT_EQ(client->count_label_messages(work), 0);

    LogCapture logs;
    EXPECT_FALSE(client->safe_apply_label("0123456789abcdef", work));
    EXPECT_TRUE(logs.contains(
        "WARNING backend.gmail_client: safe_apply_label failed: msg_id=0123456789abcdef "
        "label_id=" +
        work + " status=404 reason=notFound"));
    EXPECT_TRUE(client->safe_apply_thread_label(
        client->parse_message(client->fetch_message(id)).thread_id, work));
    EXPECT_FALSE(client->safe_apply_thread_label("0123456789abcdef", work));
}

TEST(GmailClient, SendsRepliesIntoTheThread) {
    GmailFixture f;
    sandbox::NewMessage original = unread("Quarterly numbers");
    original.message_id = "<orig-1@example.org>";
    const std::string id = f.emulator().add_message(original);
    auto client = client_of(f);
    const auto parsed = client->parse_message(client->fetch_message(id));

    const std::string sent_id = client->send_reply(
        "ann@example.org", "Re: Quarterly numbers", "Thanks \u2014 looks good.\n\nJordan",
        parsed.thread_id, "<orig-1@example.org>", "<orig-1@example.org>", {"cc@example.org"});
    ASSERT_FALSE(sent_id.empty());
    const auto sent = f.emulator().sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, sent_id);
    EXPECT_EQ(sent[0].thread_id, parsed.thread_id);
    EXPECT_EQ(sent[0].in_reply_to, "<orig-1@example.org>");
    EXPECT_EQ(sent[0].cc, "cc@example.org");
    EXPECT_EQ(sent[0].text, "Thanks \u2014 looks good.\r\n\r\nJordan");

    // A reply without thread or threading headers starts its own conversation.
    client->send_reply("ann@example.org", "Other", "Hi", "", "", "");
    const auto all = f.emulator().sent_messages();
    EXPECT_NE(all[1].thread_id, parsed.thread_id);
    EXPECT_TRUE(all[1].in_reply_to.empty());
}

TEST(GmailClient, DigestStyleHtmlMailWithAnEmojiSubject) {
    GmailFixture f;
    auto client = client_of(f);
    const std::string subject = "\u2615 Morning briefing \u2014 Monday";
    client->send_message(f.emulator().email(), subject, "<h1>Good morning</h1>");
    const auto sent = f.emulator().sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].subject, subject);
    EXPECT_EQ(sent[0].html, "<h1>Good morning</h1>");
    EXPECT_EQ(sent[0].from.find(f.emulator().email()) != std::string::npos, true);

    const json raw = client->fetch_message(sent[0].id, "raw");
    const auto m =
        testsupport::read_mime_with_python(*base64url_decode(raw["raw"].get<std::string>()));
    EXPECT_EQ(m["headers"]["subject"], subject);
    EXPECT_EQ(m["parts"].size(), 1u);
}

TEST(GmailClient, RefreshesAnExpiredAccessTokenAndRetriesARejectedOne) {
    GmailFixture f;
    auto client = client_of(f);
    client->list_label_map();
    f.emulator().expire_access_tokens();
    EXPECT_NO_THROW(client->list_label_map()) << "a 401 leads to one refresh and a retry";
    const auto token = json::parse(f.home().read("credentials/work/token.json"));
    EXPECT_NE(token["token"], f.grant().access_token) << "the refreshed token was written back";
}

TEST(GmailClient, OneClientServesManyThreads) {
    GmailFixture f;
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i)
        ids.push_back(f.emulator().add_message(unread("parallel " + std::to_string(i))));
    auto client = client_of(f);
    const std::string label =
        client->call("POST", "labels", {}, json{{"name", "Nimbal/Work"}})["id"];
    f.emulator().expire_access_tokens(); // every thread meets the same stale token
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < 16; i += 8) {
                const auto parsed =
                    client->parse_message(client->fetch_message(ids[i], "metadata"));
                if (parsed.subject == "parallel " + std::to_string(i) &&
                    client->safe_apply_label(ids[i], label))
                    ++done;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(done.load(), 16);
    EXPECT_EQ(client->count_label_messages(label), 16);
}

// Which refusals are tried again, and how often: the emulator refuses the first `failures`
// tries of one call; the call succeeds when the retries outlast them, else the last refusal
// reaches the caller. A send is tried again only after a 429.
TEST(GmailClient, RefusalsWorthRetryingAreTriedAgainABoundedNumberOfTimes) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        int status;
        bool cut;
        int failures;
        bool succeeds;
        int tries; // calls of that method and path the emulator saw
    };
    const int attempts = backend::detail::call_policy().attempts;
    const Case cases[] = {
        {"429 twice", "GET", "*/labels", 429, false, 2, true, 3},
        {"503 once", "GET", "*/labels", 503, false, 1, true, 2},
        {"connection cut once", "GET", "*/labels", 500, true, 1, true, 2},
        {"500 on every try", "GET", "*/labels", 500, false, attempts, false, attempts},
        {"404 is final", "GET", "*/labels", 404, false, 1, false, 1},
        {"send refused for quota", "POST", "*/messages/send", 429, false, 1, true, 2},
        {"send answered 500 is not repeated", "POST", "*/messages/send", 500, false, 1, false, 1},
        {"send cut short is not repeated", "POST", "*/messages/send", 500, true, 1, false, 1},
    };
    for (const Case& c : cases) {
        GmailFixture f;
        auto client = client_of(f);
        client->list_label_map(); // the token is fresh before the counted call
        f.emulator().clear_calls();
        f.emulator().add_fault({.method = c.method,
                                .path = c.path,
                                .status = c.status,
                                .count = c.failures,
                                .close_connection = c.cut});
        bool ok = true;
        try {
            if (std::string(c.method) == "GET")
                client->list_label_map();
            else
                client->send_email(f.emulator().email(), "Hello", "Text");
        } catch (const GmailHttpError&) {
            ok = false;
        } catch (const http::TransportError&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.succeeds) << c.name;
        EXPECT_EQ(static_cast<int>(f.emulator().calls().size()), c.tries) << c.name;
        if (std::string(c.method) == "POST") {
            EXPECT_EQ(f.emulator().sent_messages().size(), c.succeeds ? 1u : 0u) << c.name;
        }
    }
}

// Gmail's own per-user quota on the emulator, the product's pacer on: many callers of one
// mailbox at once never provoke a 429.
TEST(GmailClient, CallersOfOneMailboxStayWithinTheQuotaTogether) {
    GmailFixture f;
    backend::detail::CallPolicy paced; // the product's pacing
    paced.units_per_second = 250;
    paced.burst_units = 125;
    backend::detail::set_call_policy(paced);
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i)
        ids.push_back(f.emulator().add_message(unread("quota " + std::to_string(i))));
    sandbox::Knobs knobs = f.emulator().knobs();
    knobs.quota_enabled = true;
    knobs.quota_units_per_second = 250;
    knobs.quota_burst_units = 250;
    f.emulator().set_knobs(knobs);
    f.emulator().clear_calls();

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            auto client = client_of(f);
            for (int round = 0; round < 3; ++round)
                for (int i = t; i < 40; i += 8)
                    client->fetch_message(ids[i], "metadata");
        });
    for (auto& th : threads)
        th.join();
    int refused = 0, calls = 0;
    for (const auto& c : f.emulator().calls()) {
        ++calls;
        refused += c.status == 429;
    }
    EXPECT_EQ(calls, 120);
    EXPECT_EQ(refused, 0);
}

TEST(GmailClient, PausesDoubleUpToTheLongestAndHonourRetryAfter) {
    backend::detail::CallPolicy policy;
    policy.first_pause = std::chrono::milliseconds(500);
    policy.longest_pause = std::chrono::milliseconds(4000);
    using ms = std::chrono::milliseconds;
    const std::tuple<int, std::optional<ms>, ms> cases[] = {
        {1, std::nullopt, ms(500)},  {2, std::nullopt, ms(1000)}, {3, std::nullopt, ms(2000)},
        {4, std::nullopt, ms(4000)}, {9, std::nullopt, ms(4000)}, {1, ms(3000), ms(3000)},
        {4, ms(1000), ms(4000)},
    };
    for (const auto& [retry, asked, expected] : cases)
        EXPECT_EQ(backend::detail::retry_pause(policy, retry, asked), expected) << retry;
    // Gmail's published costs.
    EXPECT_EQ(backend::detail::call_units("POST", "messages/send"), 100);
    EXPECT_EQ(backend::detail::call_units("POST", "messages/batchModify"), 50);
    EXPECT_EQ(backend::detail::call_units("GET", "threads/abc"), 10);
    EXPECT_EQ(backend::detail::call_units("GET", "labels"), 1);
    EXPECT_EQ(backend::detail::call_units("POST", "labels"), 5);
    EXPECT_EQ(backend::detail::call_units("POST", "messages/abc/modify"), 5);
    EXPECT_EQ(backend::detail::call_units("GET", "messages"), 5);
}
