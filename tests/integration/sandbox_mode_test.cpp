// Sandbox mode: the product against its built-in Gmail emulator, in-process and as the real
// executable across a restart.
#include "accounts.h"
#include "paths.h"
#include "process.h"
#include "runtime_settings.h"
#include "sandbox/gmail_emulator.h"
#include "sandbox_mode.h"
#include "setup_wizard.h"
#include "support/app_home.h"
#include "support/env.h"
#include "support/helpers.h"
#include "support/http_client.h"
#include "support/running_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace launcher;

namespace {

nlohmann::json get_json(int port, const std::string& path) {
    return nlohmann::json::parse(
        support::http::perform({.url = "http://127.0.0.1:" + std::to_string(port) + path}).body);
}

} // namespace

TEST(SandboxMode, HomeDefaultsToItsOwnFolderUnlessOverridden) {
    const auto home = testsupport::make_temp_dir("nimbal-user");
    const auto saved_home = support::env_lookup("HOME");
    support::env_set("HOME", home.string());
    support::env_unset("NIMBAL_EMAIL_HOME");
    use_sandbox_app_home();
    EXPECT_EQ(backend::app_home(),
              std::filesystem::weakly_canonical(home / ".nimbal-email-sandbox"));
    support::env_set("NIMBAL_EMAIL_HOME", "/elsewhere");
    use_sandbox_app_home();
    EXPECT_EQ(backend::app_home(), std::filesystem::path("/elsewhere"));
    support::env_unset("NIMBAL_EMAIL_HOME");
    if (saved_home) support::env_set("HOME", *saved_home);
    std::filesystem::remove_all(home);
}

TEST(SandboxMode, PreparesAReadyAccountInProcess) {
    testsupport::TempAppHome home;
    SandboxMode mode;
    mode.start();
    EXPECT_TRUE(backend::setup_completed());
    const auto account = backend::get_settings()->account(SANDBOX_ACCOUNT);
    EXPECT_TRUE(account.enabled);
    EXPECT_EQ(account.classifier, "heuristic");
    EXPECT_EQ(backend::check_account_auth(SANDBOX_ACCOUNT), (nlohmann::ordered_json{{"ok", true}}));
    auto client = backend::get_account_manager()->get_client(SANDBOX_ACCOUNT);
    EXPECT_GE(client->fetch_unread_inbox(24, 200).size(), 20u)
        << "fresh unread mail from the last day";
    mode.stop();
    EXPECT_TRUE(std::filesystem::exists(mode.state_path()));
    support::env_unset("NIMBAL_EMAIL_GMAIL_API_URL");
}

// The emulator's client file names loopback endpoints, which sandbox mode accepts: a sign-in
// runs through the emulator's own consent page.
TEST(SandboxMode, ASignInRunsThroughTheEmulatorsConsentPage) {
    testsupport::TempAppHome home;
    SandboxMode mode;
    mode.start();
    testsupport::RunningApp app;
    const auto started = app.send("POST", "/api/setup/start-oauth", R"({"name": "sandbox"})");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string consent = nlohmann::json::parse(started.body)["auth_url"];
    EXPECT_EQ(consent.rfind(mode.emulator().auth_uri() + "?", 0), 0u) << consent;
    const auto redirect = support::http::perform({.url = consent});
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    EXPECT_EQ(support::http::perform({.url = redirect.header("Location").value_or("")}).status,
              200);
    backend::detail::wait_for_oauth_attempts();
    EXPECT_EQ(nlohmann::json::parse(app.get("/api/setup/oauth-status?name=sandbox").body)["status"],
              "success");
    mode.stop();
    support::env_unset("NIMBAL_EMAIL_GMAIL_API_URL");
    support::env_unset(backend::SANDBOX_ENV);
}

TEST(SandboxMode, ExecutableServesTheDashboardAndKeepsItsMailboxAcrossRestarts) {
    testsupport::TempAppHome home;
    const int port = testsupport::free_port();
    auto product = testsupport::launch_product({"--sandbox"}, port);
    AppServer probe("127.0.0.1", port);
    ASSERT_TRUE(probe.wait_until_ready());
    EXPECT_EQ(support::http::perform({.url = probe.url() + "/"}).status, 200)
        << "setup is complete";
    EXPECT_EQ(get_json(port, "/api/accounts")["accounts"][0]["name"], "sandbox");
    EXPECT_EQ(product.stop(), 0);

    const auto state = home / "data" / "sandbox-mailbox.json";
    ASSERT_TRUE(std::filesystem::exists(state));
    sandbox::GmailEmulator saved;
    saved.load_state(state);
    const size_t messages = saved.message_count();
    EXPECT_GT(messages, 300u);

    auto restarted = testsupport::launch_product({"--sandbox"}, port);
    ASSERT_TRUE(probe.wait_until_ready());
    EXPECT_EQ(get_json(port, "/api/accounts/sandbox/auth-check"), (nlohmann::json{{"ok", true}}))
        << "the token was reissued for the emulator's new port";
    EXPECT_EQ(restarted.stop(), 0);
    sandbox::GmailEmulator reloaded;
    reloaded.load_state(state);
    EXPECT_EQ(reloaded.message_count(), messages) << "the saved mailbox was loaded, not a new seed";
}
