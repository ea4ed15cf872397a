#include "support/gmail_fixture.h"

#include "config.h"
#include "support/env.h"

namespace testsupport {

GmailFixture::GmailFixture(const std::string& account, bool seed)
    : emulator_(std::make_unique<sandbox::GmailEmulator>()), account_(account) {
    if (seed) emulator_->seed();
    emulator_->start();
    support::env_set("NIMBAL_EMAIL_GMAIL_API_URL", emulator_->base_url());
    home_.set_accounts_yaml("accounts:\n  - name: " + account +
                            "\n    email: " + emulator_->email() +
                            "\n    enabled: true\n    classifier: heuristic\n");
    home_.write("credentials/client_secret.json", emulator_->client_secret_json().dump());
    grant_ = emulator_->issue_tokens();
    write_token(emulator_->authorized_user_json(grant_));
}

GmailFixture::~GmailFixture() {
    support::env_unset("NIMBAL_EMAIL_GMAIL_API_URL");
    emulator_->stop();
}

std::filesystem::path GmailFixture::token_path() const {
    return home_.path() / "credentials" / account_ / "token.json";
}

void GmailFixture::write_token(const nlohmann::json& token) {
    home_.write("credentials/" + account_ + "/token.json", token.dump());
}

} // namespace testsupport
