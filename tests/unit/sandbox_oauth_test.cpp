// Google's OAuth endpoints as the installed-app flow uses them: consent redirect with PKCE,
// code exchange, refresh, revocation and expiring access tokens.
#include "sandbox/gmail_emulator.h"
#include "sandbox/http_types.h"
#include "sandbox/mime.h"

#include "support/crypto.h"
#include "support/sandbox_client.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

using namespace sandbox;
using support::http::form_encode;
using testsupport::SandboxClient;

namespace {

const std::string REDIRECT = "http://127.0.0.1:53682/";
const std::string PROFILE = "/gmail/v1/users/me/profile";

std::string s256(const std::string& verifier) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    return support::base64url_encode(std::string(reinterpret_cast<char*>(d), sizeof d));
}

std::string query_value(const std::string& url, const std::string& name) {
    const size_t at = url.find(name + "=");
    if (at == std::string::npos) return "";
    const size_t end = url.find('&', at);
    const size_t start = at + name.size() + 1;
    return percent_decode(
        url.substr(start, end == std::string::npos ? std::string::npos : end - start), true);
}

class OAuthFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        emu.start();
        http = std::make_unique<SandboxClient>(emu.base_url(), "");
    }

    // Visits the consent page and returns where it redirects (empty when it does not).
    std::string consent(const std::string& redirect, const std::string& challenge,
                        const std::string& client_id = "") {
        support::http::Request r;
        r.url = emu.auth_uri() + "?" +
                form_encode({{"client_id", client_id.empty() ? emu.client_id() : client_id},
                             {"redirect_uri", redirect},
                             {"response_type", "code"},
                             {"scope", GMAIL_SCOPES},
                             {"state", "st-42"},
                             {"access_type", "offline"},
                             {"code_challenge", challenge},
                             {"code_challenge_method", "S256"}});
        last_consent = support::http::perform(r);
        return last_consent.status == 302 ? last_consent.header("location").value_or("") : "";
    }

    support::http::Response exchange(const std::string& code, const std::string& verifier) {
        return http->post_form("/token", form_encode({{"grant_type", "authorization_code"},
                                                      {"code", code},
                                                      {"redirect_uri", REDIRECT},
                                                      {"client_id", emu.client_id()},
                                                      {"client_secret", emu.client_secret()},
                                                      {"code_verifier", verifier}}));
    }

    support::http::Response refresh(const std::string& token, const std::string& secret = "") {
        return http->post_form(
            "/token",
            form_encode({{"grant_type", "refresh_token"},
                         {"refresh_token", token},
                         {"client_id", emu.client_id()},
                         {"client_secret", secret.empty() ? emu.client_secret() : secret}}));
    }

    int profile_status(const std::string& access) const {
        return SandboxClient(emu.base_url(), access).get(PROFILE).status;
    }

    GmailEmulator emu;
    std::unique_ptr<SandboxClient> http;
    support::http::Response last_consent;
};

TEST_F(OAuthFlow, CodeFlowWithPkceGivesWorkingTokens) {
    const std::string verifier = "verifier-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFG";
    const std::string location = consent(REDIRECT, s256(verifier));
    ASSERT_EQ(location.rfind(REDIRECT + "?", 0), 0u) << location;
    EXPECT_EQ(query_value(location, "state"), "st-42");
    const std::string code = query_value(location, "code");
    ASSERT_FALSE(code.empty());

    // A wrong verifier is refused, and the code is spent.
    const auto wrong = exchange(code, "another-verifier-that-does-not-match-0000000");
    ASSERT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.json()["error"], "invalid_grant");
    EXPECT_EQ(exchange(code, verifier).status, 400);

    const std::string second = query_value(consent(REDIRECT, s256(verifier)), "code");
    const auto ok = exchange(second, verifier);
    ASSERT_EQ(ok.status, 200) << ok.body;
    const auto tokens = ok.json();
    EXPECT_EQ(tokens["token_type"], "Bearer");
    EXPECT_GT(tokens["expires_in"].get<int>(), 0);
    EXPECT_EQ(tokens["scope"], GMAIL_SCOPES);
    EXPECT_EQ(profile_status(tokens["access_token"]), 200);

    const auto refreshed = refresh(tokens["refresh_token"]);
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_FALSE(refreshed.json().contains("refresh_token"));
    EXPECT_EQ(profile_status(refreshed.json()["access_token"]), 200);
}

TEST_F(OAuthFlow, RevokedRefreshTokenGivesInvalidGrantAndItsAccessTokensStop) {
    const TokenGrant grant = emu.issue_tokens();
    EXPECT_EQ(profile_status(grant.access_token), 200);
    http->control("POST", "revoke", {{"refresh_token", grant.refresh_token}});
    const auto refused = refresh(grant.refresh_token);
    ASSERT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"], "invalid_grant");
    EXPECT_EQ(profile_status(grant.access_token), 401);
    EXPECT_EQ(refresh("1//unknown").json()["error"], "invalid_grant");
    EXPECT_EQ(refresh(emu.issue_tokens().refresh_token, "wrong-secret").status, 401);
}

TEST_F(OAuthFlow, TheTokenEndpointReadsJsonOnlyForTheJsonMediaType) {
    const TokenGrant grant = emu.issue_tokens();
    const std::string form = form_encode({{"grant_type", "refresh_token"},
                                          {"refresh_token", grant.refresh_token},
                                          {"client_id", emu.client_id()},
                                          {"client_secret", emu.client_secret()}});
    const std::string json_body = nlohmann::json{
        {"grant_type", "refresh_token"},
        {"refresh_token", grant.refresh_token},
        {"client_id", emu.client_id()},
        {"client_secret",
         emu.client_secret()}}.dump();
    struct Case {
        const char* content_type;
        const std::string& body;
        bool read;
    };
    const Case cases[] = {
        {"application/x-www-form-urlencoded", form, true},
        {"application/x-www-form-urlencoded; x=application/json", form, true},
        {"Application/JSON; charset=UTF-8", json_body, true},
        {"text/plain; x=application/json", json_body, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        support::http::Request r;
        r.method = "POST";
        r.url = emu.token_uri();
        r.body = c.body;
        r.headers.emplace_back("Content-Type", c.content_type);
        const auto answer = support::http::perform(r);
        EXPECT_EQ(answer.status == 200, c.read) << answer.status << " " << answer.body;
    }
}

TEST_F(OAuthFlow, ExpiredAccessTokenGets401UntilRefreshed) {
    const TokenGrant grant = emu.issue_tokens();
    emu.expire_access_tokens();
    const auto r = SandboxClient(emu.base_url(), grant.access_token).get(PROFILE);
    ASSERT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["error"]["errors"][0]["reason"], "authError");
    const auto refreshed = refresh(grant.refresh_token);
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_EQ(profile_status(refreshed.json()["access_token"]), 200);
}

TEST_F(OAuthFlow, ConsentRefusals) {
    Knobs k;
    k.deny_consent = true;
    emu.set_knobs(k);
    const std::string denied = consent(REDIRECT, s256("v"));
    EXPECT_NE(denied.find("error=access_denied"), std::string::npos);
    EXPECT_NE(denied.find("state=st-42"), std::string::npos);
    EXPECT_EQ(denied.find("code="), std::string::npos);

    EXPECT_EQ(consent("https://attacker.example/cb", s256("v")), "");
    EXPECT_EQ(last_consent.status, 400);
    EXPECT_EQ(consent(REDIRECT, s256("v"), "someone-else.apps.googleusercontent.com"), "");
    EXPECT_EQ(last_consent.status, 401);
}

TEST_F(OAuthFlow, ClientFileAndAuthorizedUserToken) {
    const auto client = emu.client_secret_json();
    EXPECT_EQ(client["installed"]["client_id"], emu.client_id());
    EXPECT_EQ(client["installed"]["token_uri"], emu.token_uri());
    EXPECT_EQ(client["installed"]["auth_uri"], emu.auth_uri());
    const auto token = emu.authorized_user_json(emu.issue_tokens());
    for (const char* key :
         {"token", "refresh_token", "token_uri", "client_id", "client_secret", "scopes", "expiry"})
        EXPECT_TRUE(token.contains(key)) << key;
    EXPECT_EQ(token["scopes"].size(), 2u);
    EXPECT_EQ(profile_status(token["token"]), 200);
}

} // namespace
