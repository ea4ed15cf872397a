// Credentials and the client cache: token files, refresh, the probe and its route.
#include "accounts.h"
#include "errors.h"
#include "support/gmail_fixture.h"
#include "support/running_app.h"
#include "support/subprocess.h"

#include "support/helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

using namespace backend;
using namespace support;
using testsupport::GmailFixture;

namespace {

// A token file exactly as Google's current libraries write it, already expired.
nlohmann::json expired_token(GmailFixture& f, const std::string& refresh_token) {
    return {{"token", "stale-access-token"},
            {"refresh_token", refresh_token},
            {"token_uri", f.emulator().token_uri()},
            {"client_id", f.emulator().client_id()},
            {"client_secret", f.emulator().client_secret()},
            {"scopes", {GMAIL_MODIFY_SCOPE, GMAIL_SETTINGS_SCOPE}},
            {"universe_domain", "googleapis.com"},
            {"account", ""},
            {"expiry", "2020-01-01T00:00:00.000000Z"},
            {"rapt_token", "kept-as-is"}};
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

} // namespace

TEST(AccountManager, CachesOneClientPerAccountUntilReset) {
    GmailFixture f;
    auto manager = get_account_manager();
    auto first = manager->get_client("work");
    EXPECT_EQ(manager->get_client("work"), first);
    EXPECT_EQ(first->account_email(), f.emulator().email());
    reset_account_manager();
    EXPECT_NE(get_account_manager()->get_client("work"), first);
    EXPECT_THROW(get_account_manager()->get_client("nope"), KeyLookupError);
}

TEST(AccountManager, EnabledClientsKeepTheirManagerThroughAReset) {
    GmailFixture f;
    auto clients = get_account_manager()->iter_enabled_clients();
    reset_account_manager(); // a registry write drops the manager meanwhile
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients.account(0).name, "work");
    EXPECT_EQ(clients.client(0)->account_email(), f.emulator().email());
}

TEST(AccountManager, DisabledAccountsAreRefusedButProbed) {
    GmailFixture f;
    update_account("work", {{"enabled", false}});
    const std::string expected = "Account 'work' is disabled in config/accounts.yaml";
    EXPECT_EQ(testsupport::message_of([] { get_account_manager()->get_client("work"); }), expected);
    EXPECT_EQ(testsupport::message_of([] { get_account_manager()->get_credentials("work"); }),
              expected);
    EXPECT_EQ(check_account_auth("work"), (nlohmann::ordered_json{{"ok", true}}));
}

TEST(AccountManager, TokenMissingMessage) {
    GmailFixture f;
    std::filesystem::remove(f.token_path());
    EXPECT_EQ(testsupport::message_of([] { get_account_manager()->get_client("work"); }),
              "Token file missing for 'work': " + f.token_path().string() +
                  "\nRun scripts/setup_account --account work or scripts/migrate_credentials.");
}

TEST(AccountManager, RefreshRewritesTheTokenInGooglesFormat) {
    GmailFixture f;
    f.write_token(expired_token(f, f.grant().refresh_token));
    EXPECT_EQ(check_account_auth("work"), (nlohmann::ordered_json{{"ok", true}}));

    const auto doc = nlohmann::json::parse(f.home().read("credentials/work/token.json"));
    EXPECT_NE(doc["token"], "stale-access-token");
    EXPECT_EQ(doc["refresh_token"], f.grant().refresh_token);
    EXPECT_EQ(doc["rapt_token"], "kept-as-is") << "fields we do not use survive";
    EXPECT_TRUE(std::regex_match(doc["expiry"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
    EXPECT_EQ(mode_of(f.token_path()), 0600u);

    // Google's own library reads the rewritten file back.
    const auto r = run_command({"/usr/bin/python3", "-c",
                                "import sys, google.oauth2.credentials as c\n"
                                "cr = c.Credentials.from_authorized_user_file(sys.argv[1])\n"
                                "print(cr.refresh_token, cr.client_id)\n",
                                f.token_path().string()},
                               std::chrono::seconds(30));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, f.grant().refresh_token + " " + f.emulator().client_id() + "\n");

    EXPECT_NO_THROW(get_account_manager()->get_client("work")->list_label_map());
}

TEST(AccountManager, RefusedRefreshLeavesTheFileAlone) {
    GmailFixture f;
    f.emulator().revoke_refresh_token(f.grant().refresh_token);
    f.write_token(expired_token(f, f.grant().refresh_token));
    const std::string before = f.home().read("credentials/work/token.json");
    const auto probe = check_account_auth("work");
    EXPECT_EQ(probe["ok"], false);
    EXPECT_EQ(probe["reason"], "expired");
    const std::string detail = probe["detail"];
    EXPECT_EQ(detail.rfind("Credentials for 'work' could not be refreshed (invalid_grant", 0), 0u)
        << detail;
    EXPECT_NE(detail.find("). Re-run scripts/setup_account --account work."), std::string::npos)
        << detail;
    EXPECT_EQ(f.home().read("credentials/work/token.json"), before);
    EXPECT_THROW(get_account_manager()->get_client("work"), AccountAuthError);
}

TEST(AccountManager, NetworkFailureDuringRefresh) {
    GmailFixture f;
    auto token = expired_token(f, f.grant().refresh_token);
    const testsupport::ClosedPort closed;
    token["token_uri"] = closed.url() + "/token";
    f.write_token(token);
    const auto probe = check_account_auth("work");
    EXPECT_EQ(probe["reason"], "expired");
    EXPECT_EQ(probe["detail"].get<std::string>().rfind(
                  "Network error refreshing credentials for 'work': ", 0),
              0u);
}

TEST(AccountManager, ExpiredWithoutRefreshTokenIsNotRefreshable) {
    GmailFixture f;
    f.write_token(expired_token(f, ""));
    EXPECT_EQ(testsupport::message_of([] { get_account_manager()->get_client("work"); }),
              "Credentials for 'work' invalid and not refreshable. Re-run scripts/setup_account "
              "--account work.");
    f.home().write("credentials/work/token.json", "{not json");
    EXPECT_THROW(check_account_auth("work"), std::runtime_error)
        << "an unreadable token is not a probe answer";
}

TEST(AuthCheckRoute, AnswersEveryCaseWith200) {
    GmailFixture f;
    testsupport::RunningApp app;
    auto call = [&](const std::string& name) {
        auto r = app.get("/api/accounts/" + name + "/auth-check");
        EXPECT_EQ(r.status, 200);
        return nlohmann::json::parse(r.body);
    };
    EXPECT_EQ(call("work"), (nlohmann::json{{"ok", true}}));
    EXPECT_EQ(call("ghost"), (nlohmann::json{{"ok", false}, {"reason", "unknown_account"}}));
    std::filesystem::remove(f.token_path());
    EXPECT_EQ(call("work"), (nlohmann::json{{"ok", false}, {"reason", "no_token"}}));
    std::filesystem::remove(f.home() / "credentials" / "client_secret.json");
    EXPECT_EQ(call("work"), (nlohmann::json{{"ok", false}, {"reason", "missing"}}));
}
