// The seed mailbox and the saved state: deterministic, believable, and surviving a restart.
#include "sandbox/gmail_emulator.h"
#include "sandbox/mailbox.h"
#include "sandbox/search.h"
#include "sandbox/service.h"

#include "support/app_home.h"
#include "support/sandbox_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

using namespace sandbox;

namespace {

constexpr int64_t NOW = 1741633200000LL; // 2025-03-10 12:00 Pacific time
constexpr int64_t DAY = 86400000LL;

std::vector<const StoredMessage*> all(GmailEmulator& emu) {
    return emu.service().mailbox.all_newest_first();
}

TEST(SeedMailbox, SameNowGivesTheSameMailbox) {
    GmailEmulator a, b;
    a.seed({NOW});
    b.seed({NOW});
    const auto ma = all(a);
    const auto mb = all(b);
    ASSERT_EQ(ma.size(), mb.size());
    for (size_t i = 0; i < ma.size(); ++i) {
        EXPECT_EQ(ma[i]->id, mb[i]->id);
        EXPECT_EQ(ma[i]->thread_id, mb[i]->thread_id);
        EXPECT_EQ(ma[i]->raw, mb[i]->raw);
        EXPECT_EQ(ma[i]->label_ids, mb[i]->label_ids);
    }
    GmailEmulator later;
    later.seed({NOW + DAY});
    EXPECT_EQ(all(later).front()->internal_date_ms - ma.front()->internal_date_ms,
              DAY); // relative to now
}

TEST(SeedMailbox, LooksLikeOnePersonsMail) {
    GmailEmulator emu;
    emu.seed({NOW});
    const Mailbox& box = emu.service().mailbox;
    const auto messages = all(emu);
    EXPECT_GE(messages.size(), 370u);
    EXPECT_LE(messages.size(), 440u);
    EXPECT_GE(messages.back()->internal_date_ms, NOW - 45 * DAY);
    EXPECT_LE(messages.front()->internal_date_ms, NOW);

    const auto fresh_unread =
        search_messages(box, "is:unread in:inbox newer_than:1d", {}, false, NOW);
    EXPECT_GE(fresh_unread.size(), 25u);
    EXPECT_LE(fresh_unread.size(), 35u);

    // The product's labels come from its labels.yaml.
    for (const auto& name : read_label_names(default_labels_yaml_path()))
        EXPECT_NE(box.label_by_name(name), nullptr) << name;
    EXPECT_NE(box.label_by_name("Nimbal/Action Needed"), nullptr);

    std::map<std::string, int> per_sender, per_thread;
    int html_only = 0, alternative = 0, non_ascii_subject = 0, spam = 0, sent = 0;
    for (const auto* m : messages) {
        per_sender[address_of(m->from)]++;
        per_thread[m->thread_id]++;
        html_only += m->root.mime_type == "text/html";
        alternative += m->root.mime_type == "multipart/alternative";
        spam += m->has_label("SPAM");
        sent += m->has_label("SENT");
        for (unsigned char c : m->subject) {
            if (c >= 0x80) {
                ++non_ascii_subject;
                break;
            }
        }
    }
    int long_threads = 0;
    for (const auto& [id, n] : per_thread)
        long_threads += n >= 3;
    int repeat_people = 0;
    for (const auto& [address, n] : per_sender)
        repeat_people += n >= 5 && (address.find("harborfinch") != std::string::npos ||
                                    address.find("example.org") != std::string::npos ||
                                    address.find("example.net") != std::string::npos);
    EXPECT_GE(long_threads, 5);
    EXPECT_GE(repeat_people, 3);
    EXPECT_GE(html_only, 20);
    EXPECT_GE(alternative, 20);
    EXPECT_GE(non_ascii_subject, 5);
    EXPECT_GE(spam, 3);
    EXPECT_GE(sent, 10);

    // Sent mail still waiting for an answer: threads whose newest message is the reader's.
    int awaiting = 0;
    for (const auto& [id, n] : per_thread) {
        const auto thread = box.thread(id);
        awaiting +=
            thread.back()->has_label("SENT") && thread.back()->internal_date_ms > NOW - 7 * DAY;
    }
    EXPECT_GE(awaiting, 3);
}

TEST(EmulatorState, SaveAndLoadRoundTripKeepsMailAndTokens) {
    const auto dir = testsupport::make_temp_dir("sandbox-state");
    const auto file = dir / "gmail-sandbox.json";
    std::string id;
    TokenGrant grant;
    nlohmann::json before;
    {
        GmailEmulator emu;
        emu.seed({NOW});
        id = all(emu)[3]->id;
        NewMessage m;
        m.subject = "Naïve café ☕";
        m.text = "Ünïcödé body";
        emu.add_message(m);
        emu.service().mailbox.modify(id, {"STARRED", emu.label_id("Nimbal/Work")}, {"UNREAD"});
        grant = emu.issue_tokens();
        before = emu.message_json(id);
        emu.save_state(file);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // it holds client secrets and tokens

    GmailEmulator restored;
    restored.load_state(file);
    EXPECT_EQ(restored.message_json(id), before);
    EXPECT_EQ(
        restored.message_count(), 1u + [&] {
            GmailEmulator e;
            e.seed({NOW});
            return e.message_count();
        }());
    restored.start();
    // The old refresh token still works against the restored token endpoint.
    testsupport::SandboxClient http(restored.base_url(), "");
    const auto r = http.post_form(
        "/token", support::http::form_encode({{"grant_type", "refresh_token"},
                                              {"refresh_token", grant.refresh_token},
                                              {"client_id", restored.client_id()},
                                              {"client_secret", restored.client_secret()}}));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(testsupport::SandboxClient(restored.base_url(), grant.access_token)
                  .get("/gmail/v1/users/me/messages/" + id)
                  .status,
              200);

    std::ofstream(dir / "broken.json") << "{\"version\": 1, \"mailbox\": ";
    EXPECT_THROW(restored.load_state(dir / "broken.json"), std::runtime_error);
    EXPECT_THROW(restored.load_state(dir / "missing.json"), std::runtime_error);
    std::filesystem::remove_all(dir);
}

} // namespace
