#include "config.h"

#include "accounts.h"
#include "errors.h"
#include "runtime_settings.h"
#include "support/app_home.h"
#include "support/env.h"
#include "support/logging.h"
#include "support/text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <utility>

using namespace backend;
using namespace support;

TEST(Config, AccountEntriesGetTheirDefaults) {
    testsupport::TempAppHome home;
    home.set_accounts_yaml(R"(accounts:
  - name: work
    email: me@work.example
  - name: home
    email: me@home.example
    enabled: true
    classifier: claude
    display_name: "Home \u00e9"
)");
    auto s = get_settings();
    ASSERT_EQ(s->accounts.size(), 2u);
    EXPECT_FALSE(s->accounts[0].enabled);
    EXPECT_EQ(s->accounts[0].classifier, "heuristic");
    EXPECT_EQ(s->accounts[0].display_name, "");
    EXPECT_TRUE(s->accounts[1].enabled);
    EXPECT_EQ(s->accounts[1].display_name, "Home \u00e9");
    ASSERT_EQ(s->enabled_accounts().size(), 1u);
    EXPECT_EQ(s->enabled_accounts()[0].name, "home");
    EXPECT_EQ(s->account("home").email, "me@home.example");
    try {
        s->account("nope");
        FAIL();
    } catch (const KeyLookupError& e) {
        EXPECT_STREQ(e.what(), "Unknown account: nope");
    }
}

TEST(Config, LabelsFromTheSeed) {
    testsupport::TempAppHome home;
    auto s = get_settings();
    EXPECT_EQ(s->label_by_key("briefed").key, "briefed");
    EXPECT_EQ(s->label_by_key("vip").key, "vip");
    EXPECT_EQ(s->auto_sorted_keys.size(), 6u);
    EXPECT_TRUE(s->auto_sorted_keys.count("newsletters"));
    EXPECT_EQ(s->label_by_name(s->label_by_key("work").name)->key, "work");
    EXPECT_EQ(s->label_by_name("Nope"), nullptr);
    try {
        s->label_by_key("other");
        FAIL();
    } catch (const KeyLookupError& e) {
        EXPECT_STREQ(e.what(), "Unknown label key: other");
    }
}

TEST(Config, BrokenFilesFailAndAreRetried) {
    testsupport::TempAppHome home;
    const char* broken[] = {"accounts: [", "- just\n- a list\n", "other: 1\n",
                            "accounts:\n  - email: x@y\n"};
    for (const char* text : broken) {
        home.set_accounts_yaml(text);
        EXPECT_THROW(get_settings(), std::exception) << text;
    }
    home.set_accounts_yaml("accounts: []\n");
    EXPECT_NO_THROW(get_settings()) << "a failed load caches nothing";
}

TEST(Config, CacheHoldsUntilCleared) {
    testsupport::TempAppHome home;
    auto first = get_settings();
    EXPECT_EQ(get_settings(), first);
    home.write("config/accounts.yaml", "accounts:\n  - {name: a, email: a@x}\n");
    EXPECT_TRUE(get_settings()->accounts.empty());
    clear_settings_cache();
    EXPECT_EQ(get_settings()->accounts.size(), 1u);
}

// A reader that missed the cache has read the files when a writer replaces one and clears the
// cache: what the reader read must not be cached after the write.
TEST(Config, ARecordReadBeforeAWriteIsNeverCachedAfterIt) {
    struct Case {
        const char* writer;
        std::function<void()> write;
        std::function<bool(const Settings&)> shows_the_write;
    };
    const Case cases[] = {
        {"the account registry", [] { add_account({.name = "late", .email = "late@x.example"}); },
         [](const Settings& s) { return s.accounts.size() == 1; }},
        {"the runtime settings",
         [] {
             save_runtime_settings({{"ntfy_topic", "late-topic"}});
             clear_settings_cache();
         },
         [](const Settings& s) { return s.ntfy_topic == "late-topic"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writer);
        testsupport::TempAppHome home;
        home.set_accounts_yaml("accounts: []\n");
        bool written = false;
        detail::set_settings_build_hook([&] {
            if (!std::exchange(written, true)) c.write();
        });
        const SettingsPtr during = get_settings();
        EXPECT_FALSE(c.shows_the_write(*during)) << "the files were read before the write";
        EXPECT_TRUE(c.shows_the_write(*get_settings())) << "the next reader sees the write";
    }
}

TEST(Config, DatabaseUrlDefaultsToTheAppHome) {
    testsupport::TempAppHome home;
    EXPECT_EQ(get_settings()->database_url, "sqlite:///" + (home / "data" / "sorvane.db").string());
    env_set("DATABASE_URL", "sqlite:////tmp/other.db");
    clear_settings_cache();
    EXPECT_EQ(get_settings()->database_url, "sqlite:////tmp/other.db");
    env_unset("DATABASE_URL");
}

TEST(Config, SiteUrlFromEnvironmentThenSettingsThenLanDefault) {
    testsupport::TempAppHome home;
    // The machine's own name on the network: an IPv4 address of one of its interfaces other
    // than loopback, else its host name under .local.
    std::set<std::string> names;
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(::getifaddrs(&interfaces), 0);
    for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                    sizeof text);
        names.insert(text);
    }
    ::freeifaddrs(interfaces);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    names.insert(to_lower_ascii(host) + ".local");

    const std::string derived = get_settings()->site_url;
    ASSERT_TRUE(derived.starts_with("http://") && derived.ends_with(":8000")) << derived;
    EXPECT_TRUE(names.count(derived.substr(7, derived.size() - 12))) << derived;

    save_runtime_settings({{"site_url", "https://mine.example"}});
    clear_settings_cache();
    EXPECT_EQ(get_settings()->site_url, "https://mine.example");
    env_set("SITE_URL", "https://env.example");
    clear_settings_cache();
    EXPECT_EQ(get_settings()->site_url, "https://env.example");
    env_unset("SITE_URL");
}

TEST(Config, PrimaryVoiceMustNameAnAccount) {
    testsupport::TempAppHome home;
    LogCapture logs;
    home.set_accounts_yaml("accounts:\n  - {name: alice, email: a@x}\nprimary_voice: work\n");
    EXPECT_EQ(get_settings()->primary_voice, std::nullopt);
    EXPECT_TRUE(
        logs.contains("WARNING backend.config: primary_voice='work' does not match any configured "
                      "account; cross-account voice promotion disabled."));

    home.set_accounts_yaml("accounts:\n  - {name: alice, email: a@x}\n");
    save_runtime_settings({{"primary_voice", "alice"}});
    clear_settings_cache();
    EXPECT_EQ(get_settings()->primary_voice, "alice") << "falls back to the runtime setting";
}

TEST(Config, EnvFileFillsOnlyUnsetVariables) {
    testsupport::TempAppHome home;
    home.write(".env", "# keys\nANTHROPIC_API_KEY=\"from-dotenv\"\nexport NTFY_TOPIC=topic-1 # "
                       "mine\nSITE_URL='https://q.example'\n");
    env_set("SITE_URL", "https://already.example");
    auto s = get_settings();
    EXPECT_EQ(s->anthropic_api_key, "from-dotenv");
    EXPECT_EQ(s->ntfy_topic, "topic-1");
    EXPECT_EQ(s->site_url, "https://already.example");
    for (const char* v : {"ANTHROPIC_API_KEY", "NTFY_TOPIC", "SITE_URL"})
        env_unset(v);
}

TEST(Config, ClientSecretPrefersTheAccountsOwnFile) {
    testsupport::TempAppHome home;
    home.set_accounts_yaml("accounts:\n  - {name: alice, email: a@x}\n");
    const auto& a = get_settings()->account("alice");
    EXPECT_EQ(a.token_path(), home / "credentials" / "alice" / "token.json");
    EXPECT_EQ(a.client_secret_path(), home / "credentials" / "client_secret.json");
    home.write("credentials/alice/client_secret.json", "{}");
    EXPECT_EQ(a.client_secret_path(), home / "credentials" / "alice" / "client_secret.json");
    std::filesystem::remove(home / "credentials" / "alice" / "client_secret.json");
    EXPECT_EQ(a.client_secret_path(), home / "credentials" / "client_secret.json");
}

TEST(VoiceProfile, LayersFilesAndPromotesThePrimaryVoice) {
    testsupport::TempAppHome home;
    home.set_accounts_yaml("accounts:\n  - {name: alice, email: a@x}\n  - {name: bob, email: b@x}\n"
                           "primary_voice: alice\n");
    home.write("config/voice/_persona.md", "persona");
    home.write("config/voice/_default.md", "default rules");
    home.write("config/voice/alice.md", "alice rules");
    home.write("config/voice/alice_examples.md", "alice examples");

    const auto alice = load_voice_profile("alice");
    EXPECT_EQ(alice.persona_md, "persona");
    EXPECT_EQ(alice.rules_md, "default rules\n\nalice rules");
    EXPECT_EQ(alice.examples_md, "alice examples");
    EXPECT_EQ(alice.core_examples_md, "");

    const auto bob = load_voice_profile("bob");
    EXPECT_EQ(bob.rules_md, "default rules");
    EXPECT_EQ(bob.examples_md, "");
    EXPECT_EQ(bob.core_examples_md, "alice examples");
}

TEST(VoiceProfile, CachedUntilReloadedAndBoundedToEight) {
    testsupport::TempAppHome home;
    home.write("config/voice/v0.md", "one");
    EXPECT_EQ(load_voice_profile("v0").rules_md, "one");
    home.write("config/voice/v0.md", "two");
    EXPECT_EQ(load_voice_profile("v0").rules_md, "one") << "cached";

    // Eight other accounts push v0 out of the cache.
    for (int i = 1; i <= 8; ++i)
        load_voice_profile("v" + std::to_string(i));
    EXPECT_EQ(load_voice_profile("v0").rules_md, "two") << "evicted and read again";

    home.write("config/voice/v0.md", "three");
    reload_voice_profile();
    EXPECT_EQ(load_voice_profile("v0").rules_md, "three");
}
