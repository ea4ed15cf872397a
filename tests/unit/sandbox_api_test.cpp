// The emulator over real HTTP: paging, formats, label changes, send, errors, quota, faults.
#include "sandbox/gmail_emulator.h"
#include "sandbox/mime.h"

#include "support/crypto.h"
#include "support/sandbox_client.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

using namespace sandbox;
using testsupport::SandboxClient;

namespace {

const std::string M = "/gmail/v1/users/me/";

class EmulatorApi : public ::testing::Test {
  protected:
    void SetUp() override {
        emu.start();
        tokens = emu.issue_tokens();
        client = std::make_unique<SandboxClient>(emu.base_url(), tokens.access_token);
    }

    std::string add(const std::string& subject, int minutes_ago,
                    std::vector<std::string> labels = {"INBOX", "UNREAD"},
                    const std::string& text = "Hello there") {
        NewMessage m;
        m.from = "Alice Smith <alice@example.com>";
        m.subject = subject;
        m.text = text;
        m.internal_date_ms = base_ms - minutes_ago * 60000LL;
        m.labels = std::move(labels);
        return emu.add_message(m);
    }

    static void expect_google_error(const support::http::Response& r, int status,
                                    const std::string& reason, const std::string& google_status) {
        ASSERT_EQ(r.status, status) << r.body;
        const auto j = r.json();
        EXPECT_EQ(j["error"]["code"], status);
        EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
        EXPECT_EQ(j["error"]["errors"][0]["reason"], reason);
        EXPECT_TRUE(j["error"]["errors"][0].contains("domain"));
        EXPECT_EQ(j["error"]["status"], google_status);
    }

    GmailEmulator emu;
    TokenGrant tokens;
    std::unique_ptr<SandboxClient> client;
    int64_t base_ms = 1741633200000LL;
};

TEST_F(EmulatorApi, ListPagesNewestFirstWithoutGapsOrRepeats) {
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i)
        ids.push_back(add("Message " + std::to_string(i), i * 10));
    std::vector<std::string> seen;
    std::string token;
    int pages = 0;
    do {
        const auto page = client->get_json(M + "messages?maxResults=3" +
                                           (token.empty() ? "" : "&pageToken=" + token));
        EXPECT_EQ(page["resultSizeEstimate"], 7);
        for (const auto& m : page["messages"]) {
            seen.push_back(m["id"]);
            EXPECT_EQ(m["threadId"], m["id"]);
            EXPECT_EQ(m.size(), 2u); // only id and threadId
        }
        token = page.value("nextPageToken", "");
        ++pages;
    } while (!token.empty());
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, ids); // added newest first

    const auto none = client->get_json(M + "messages?q=nothing-matches-this");
    EXPECT_FALSE(none.contains("messages"));
    EXPECT_FALSE(none.contains("nextPageToken"));
    EXPECT_EQ(none["resultSizeEstimate"], 0);
    // An unsigned 0 is an unset field: the default page of 100.
    EXPECT_EQ(client->get_json(M + "messages?maxResults=0")["messages"].size(), 7u);
}

TEST_F(EmulatorApi, FormatsFollowGmailsMessageResource) {
    NewMessage m;
    m.from = "Renée Fournier <renee@example.org>";
    m.subject = "Café & croissants";
    m.text = "Rendez-vous at 9 — it's on me.";
    m.html = "<p>Rendez-vous at <b>9</b></p>";
    m.internal_date_ms = base_ms;
    const std::string id = emu.add_message(m);

    const auto full = client->get_json(M + "messages/" + id);
    EXPECT_EQ(full["id"], id);
    EXPECT_EQ(full["internalDate"], std::to_string(base_ms)); // a string of milliseconds
    EXPECT_TRUE(full["historyId"].is_string());
    EXPECT_TRUE(full["sizeEstimate"].is_number());
    EXPECT_EQ(full["snippet"], "Rendez-vous at 9 — it&#39;s on me.");
    const auto& payload = full["payload"];
    EXPECT_EQ(payload["mimeType"], "multipart/alternative");
    EXPECT_EQ(payload["body"]["size"], 0);
    ASSERT_EQ(payload["parts"].size(), 2u);
    EXPECT_EQ(payload["parts"][0]["partId"], "0");
    EXPECT_EQ(payload["parts"][0]["mimeType"], "text/plain");
    const std::string data = payload["parts"][0]["body"]["data"];
    EXPECT_EQ(data.find_first_of("+/"), std::string::npos); // base64url
    EXPECT_EQ(support::base64url_decode(data), "Rendez-vous at 9 — it's on me.");
    EXPECT_EQ(payload["parts"][0]["body"]["size"],
              std::string("Rendez-vous at 9 — it's on me.").size());
    bool subject_found = false;
    for (const auto& h : payload["headers"])
        if (h["name"] == "Subject") subject_found = h["value"] == "Café & croissants";
    EXPECT_TRUE(subject_found);

    const auto meta = client->get_json(
        M + "messages/" + id + "?format=metadata&metadataHeaders=subject&metadataHeaders=From");
    ASSERT_EQ(meta["payload"]["headers"].size(), 2u);
    EXPECT_FALSE(meta["payload"].contains("parts"));

    const auto minimal = client->get_json(M + "messages/" + id + "?format=minimal");
    EXPECT_FALSE(minimal.contains("payload"));
    EXPECT_EQ(minimal["labelIds"], nlohmann::json::array({"INBOX", "UNREAD"}));

    const auto raw = client->get_json(M + "messages/" + id + "?format=raw");
    EXPECT_FALSE(raw.contains("payload"));
    EXPECT_NE(support::base64url_decode(raw["raw"].get<std::string>())->find("Subject: =?UTF-8?B?"),
              std::string::npos);

    expect_google_error(client->get(M + "messages/" + id + "?format=html"), 400, "invalidArgument",
                        "INVALID_ARGUMENT");
}

TEST_F(EmulatorApi, ModifyBatchModifyAndThreadModifyChangeLabels) {
    const std::string a = add("One", 1);
    const std::string b = add("Two", 2);
    const std::string c = add("Three", 3);

    const auto modified =
        client->post_json(M + "messages/" + a + "/modify",
                          {{"addLabelIds", {"STARRED"}}, {"removeLabelIds", {"UNREAD", "INBOX"}}});
    EXPECT_EQ(modified["labelIds"], nlohmann::json::array({"STARRED"}));
    EXPECT_EQ(emu.label_ids(a), std::vector<std::string>{"STARRED"});

    const auto batch =
        client->post(M + "messages/batchModify",
                     {{"ids", {b, c, "ffff000000000000"}}, {"removeLabelIds", {"UNREAD"}}});
    EXPECT_EQ(batch.status, 204);
    EXPECT_EQ(emu.label_ids(b), std::vector<std::string>{"INBOX"});
    EXPECT_EQ(emu.label_ids(c), std::vector<std::string>{"INBOX"});

    // A reply joins a's thread; threads.modify reaches both messages.
    NewMessage reply;
    reply.subject = "Re: One";
    reply.text = "Reply";
    reply.thread_id = a;
    reply.internal_date_ms = base_ms;
    const std::string r = emu.add_message(reply);
    const auto thread =
        client->post_json(M + "threads/" + a + "/modify", {{"addLabelIds", {"IMPORTANT"}}});
    EXPECT_EQ(thread["messages"].size(), 2u);
    EXPECT_EQ(emu.label_names(r), (std::vector<std::string>{"INBOX", "UNREAD", "IMPORTANT"}));

    expect_google_error(
        client->post(M + "messages/" + b + "/modify", {{"addLabelIds", {"Label_99"}}}), 400,
        "invalidArgument", "INVALID_ARGUMENT");
    expect_google_error(
        client->post(M + "messages/ffff000000000000/modify", {{"addLabelIds", {"STARRED"}}}), 404,
        "notFound", "NOT_FOUND");
    expect_google_error(
        client->post(M + "messages/" + b + "/modify", {{"addLabelId", {"STARRED"}}}), 400,
        "invalid", "INVALID_ARGUMENT");

    // User labels made through labels.create are usable at once.
    const auto label = client->post_json(M + "labels", {{"name", "Nimbal/Work"}});
    EXPECT_EQ(label["type"], "user");
    client->post_json(M + "messages/" + b + "/modify", {{"addLabelIds", {label["id"]}}});
    EXPECT_EQ(emu.label_names(b), (std::vector<std::string>{"INBOX", "Nimbal/Work"}));
    EXPECT_EQ(client->post(M + "labels", {{"name", "nimbal/work"}}).status, 409);
}

TEST_F(EmulatorApi, SendThreadsRepliesMarksSentAndSendsAsTheAccount) {
    NewMessage original;
    original.from = "Alice Smith <alice@example.com>";
    original.subject = "Lunch plans";
    original.text = "Tacos?";
    original.message_id = "<lunch-1@example.com>";
    original.internal_date_ms = base_ms;
    const std::string first = emu.add_message(original);

    auto raw_message = [](const std::string& headers, const std::string& body) {
        return support::base64url_encode(
            headers +
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n\r\n" + body);
    };
    // A reply with threadId and the thread's subject joins the thread.
    const auto sent = client->post_json(
        M + "messages/send",
        {{"raw",
          raw_message("to: alice@example.com\r\nfrom: someone.else@example.com\r\nsubject: Re: "
                      "Lunch plans\r\n"
                      "In-Reply-To: <lunch-1@example.com>\r\nReferences: <lunch-1@example.com>\r\n",
                      "Yes!")},
         {"threadId", first}});
    EXPECT_EQ(sent["threadId"], first);
    EXPECT_EQ(sent["labelIds"], nlohmann::json::array({"SENT"}));

    // Without threadId, In-Reply-To finds the thread too.
    const auto by_header = client->post_json(
        M + "messages/send", {{"raw", raw_message("To: alice@example.com\r\nSubject: RE: Lunch "
                                                  "plans\r\nIn-Reply-To: <lunch-1@example.com>\r\n",
                                                  "See you at noon")}});
    EXPECT_EQ(by_header["threadId"], first);

    // A different subject starts a new thread even with threadId, as Gmail does.
    const auto other = client->post_json(
        M + "messages/send",
        {{"raw", raw_message("To: alice@example.com\r\nSubject: Dinner\r\n", "x")},
         {"threadId", first}});
    EXPECT_NE(other["threadId"], first);

    const auto sent_list = emu.sent_messages();
    ASSERT_EQ(sent_list.size(), 3u);
    EXPECT_EQ(address_of(sent_list[0].from), emu.email()); // From rewritten to the account
    EXPECT_EQ(sent_list[0].text, "Yes!");
    EXPECT_EQ(sent_list[0].in_reply_to, "<lunch-1@example.com>");

    const auto thread = client->get_json(
        M + "threads/" + first + "?format=metadata&metadataHeaders=from&metadataHeaders=date");
    ASSERT_EQ(thread["messages"].size(), 3u);
    EXPECT_EQ(thread["messages"][0]["id"], first); // oldest first
    EXPECT_EQ(thread["messages"][2]["id"], by_header["id"]);

    expect_google_error(
        client->post(M + "messages/send", {{"raw", raw_message("Subject: x\r\n", "y")}}), 400,
        "invalidArgument", "INVALID_ARGUMENT");
    expect_google_error(
        client->post(M + "messages/send", {{"raw", raw_message("To: a@example.com\r\n", "y")},
                                           {"threadId", "abcdef0123456789"}}),
        404, "notFound", "NOT_FOUND");
}

TEST_F(EmulatorApi, RawUtf8HeadersAreReadAsUtf8AndTheReplyJoinsItsThread) {
    NewMessage original;
    original.from = "Zo\u00eb <zoe@example.com>";
    original.subject = "R\u00e9sum\u00e9"; // stored as an encoded word
    original.text = "Attached.";
    original.message_id = "<cv-1@example.com>";
    original.internal_date_ms = base_ms;
    const std::string first = emu.add_message(original);

    // What many clients send today: 8-bit UTF-8 straight in the headers (RFC 6532).
    const std::string raw = "To: Zo\u00eb <zoe@example.com>\r\nSubject: Re: R\u00e9sum\u00e9\r\n"
                            "In-Reply-To: <cv-1@example.com>\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n\r\nMerci, Zo\u00eb!";
    const auto sent =
        client->post_json(M + "messages/send", {{"raw", support::base64url_encode(raw)}});
    EXPECT_EQ(sent["threadId"], first);

    const auto got =
        client->get_json(M + "messages/" + sent["id"].get<std::string>() +
                         "?format=metadata&metadataHeaders=Subject&metadataHeaders=To");
    const auto& headers = got["payload"]["headers"];
    ASSERT_EQ(headers.size(), 2u) << headers;
    std::map<std::string, std::string> values;
    for (const auto& h : headers)
        values[h["name"]] = h["value"];
    EXPECT_EQ(values["Subject"], "Re: R\u00e9sum\u00e9");
    EXPECT_EQ(values["To"], "Zo\u00eb <zoe@example.com>");
    EXPECT_EQ(emu.sent_messages().at(0).subject, "Re: R\u00e9sum\u00e9");
    EXPECT_EQ(emu.sent_messages().at(0).text, "Merci, Zo\u00eb!");
}

TEST_F(EmulatorApi, ErrorsUseGooglesJsonShape) {
    const std::string id = add("Hello", 1);
    SandboxClient anonymous(emu.base_url(), "");
    const auto missing = anonymous.get(M + "messages");
    expect_google_error(missing, 401, "required", "UNAUTHENTICATED");
    EXPECT_TRUE(missing.header("www-authenticate").has_value());
    SandboxClient bogus(emu.base_url(), "ya29.not-a-token");
    expect_google_error(bogus.get(M + "messages/" + id), 401, "authError", "UNAUTHENTICATED");

    expect_google_error(client->get(M + "messages/0123456789abcdef"), 404, "notFound", "NOT_FOUND");
    expect_google_error(client->get(M + "threads/0123456789abcdef"), 404, "notFound", "NOT_FOUND");
    expect_google_error(client->get(M + "messages/not-hex!"), 400, "invalidArgument",
                        "INVALID_ARGUMENT");
    expect_google_error(client->get(M + "messages?maxResults=ten"), 400, "invalidArgument",
                        "INVALID_ARGUMENT");
    expect_google_error(client->get(M + "messages?pageToken=garbage"), 400, "invalidArgument",
                        "INVALID_ARGUMENT");
    expect_google_error(client->get(M + "messages?max_results=5"), 400, "invalid",
                        "INVALID_ARGUMENT");
    expect_google_error(client->get("/gmail/v1/users/someone@example.com/messages"), 403,
                        "forbidden", "PERMISSION_DENIED");

    // A token without a Gmail scope that covers the call is refused.
    SandboxClient narrow(
        emu.base_url(),
        emu.issue_tokens("https://www.googleapis.com/auth/gmail.settings.basic").access_token);
    expect_google_error(narrow.get(M + "messages"), 403, "insufficientPermissions",
                        "PERMISSION_DENIED");
}

TEST_F(EmulatorApi, QuotaAnswers429RateLimitExceeded) {
    const std::string id = add("Hello", 1);
    Knobs k;
    k.quota_enabled = true;
    k.quota_units_per_second = 0.001; // no refill during the test
    k.quota_burst_units = 20;         // four messages.get of 5 units
    emu.set_knobs(k);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(client->get(M + "messages/" + id).status, 200) << i;
    const auto limited = client->get(M + "messages/" + id);
    expect_google_error(limited, 429, "rateLimitExceeded", "RESOURCE_EXHAUSTED");
    EXPECT_EQ(limited.json()["error"]["errors"][0]["domain"], "usageLimits");
    emu.set_knobs(Knobs{});
    EXPECT_EQ(client->get(M + "messages/" + id).status, 200);
}

TEST_F(EmulatorApi, FaultsFailTheNextMatchingCallsThenClear) {
    const std::string id = add("Hello", 1);
    client->control("POST", "faults",
                    {{"method", "GET"}, {"path", M + "messages/*"}, {"status", 503}, {"count", 2}});
    expect_google_error(client->get(M + "messages/" + id), 503, "backendError", "UNAVAILABLE");
    EXPECT_EQ(client->get(M + "labels").status, 200); // another path is untouched
    EXPECT_EQ(client->get(M + "messages/" + id).status, 503);
    EXPECT_EQ(client->get(M + "messages/" + id).status, 200);

    // A connection cut short in the middle of the answer reaches the caller as a transport
    // failure, once per fault: nothing retries it behind the caller's back.
    FaultRule drop;
    drop.path = "*/modify";
    drop.close_connection = true;
    emu.add_fault(drop);
    EXPECT_THROW(client->post(M + "messages/" + id + "/modify", {{"addLabelIds", {"STARRED"}}}),
                 support::http::TransportError);
    EXPECT_EQ(client->post(M + "messages/" + id + "/modify", {{"addLabelIds", {"STARRED"}}}).status,
              200);
}

TEST_F(EmulatorApi, ControlApiAddsMessagesAndLogsCalls) {
    const auto added = client->control("POST", "messages",
                                       {{"from", "Bob <bob@example.com>"},
                                        {"subject", "Hi"},
                                        {"text", "Body"},
                                        {"labels", {"INBOX", "UNREAD", "IMPORTANT"}}});
    const std::string id = added["id"];
    EXPECT_EQ(client->control("GET", "messages/" + id + "/labels")["labelIds"],
              nlohmann::json::array({"INBOX", "UNREAD", "IMPORTANT"}));
    emu.clear_calls();
    client->get(M + "messages?q=is%3Aunread&maxResults=7");
    const auto calls = emu.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, M + "messages");
    EXPECT_EQ(calls[0].query, "q=is%3Aunread&maxResults=7");
    EXPECT_EQ(calls[0].status, 200);
}

TEST_F(EmulatorApi, ControlPostsNeedExactlyTheJsonMediaType) {
    // A web page can post these types cross-site without asking first; only the exact JSON
    // media type (any case, any parameters) drives the emulator.
    struct Case {
        std::optional<std::string> content_type;
        int status;
    };
    const Case cases[] = {
        {"text/plain", 400},
        {"text/plain; x=application/json", 400},
        {"application/x-www-form-urlencoded; charset=\"application/json\"", 400},
        {"application/jsonp", 400},
        {std::nullopt, 400},
        {"Application/JSON ; charset=utf-8", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("(none)"));
        emu.set_knobs(Knobs{});
        support::http::Request post;
        post.method = "POST";
        post.url = emu.base_url() + "/_emulator/knobs";
        post.body = R"({"latency_ms": 7})";
        if (c.content_type) post.headers.emplace_back("Content-Type", *c.content_type);
        EXPECT_EQ(support::http::perform(post).status, c.status);
        EXPECT_EQ(emu.knobs().latency_ms, c.status == 200 ? 7 : 0);
    }
    emu.set_knobs(Knobs{});
}

} // namespace
