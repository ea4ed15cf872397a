// nimbal-email-classify, run as its own process over standard input and output.
#include "database.h"
#include "fakes/fake_anthropic.h"
#include "support/app_home.h"
#include "support/env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

using namespace backend;
using namespace support;
using nlohmann::json;
using testsupport::FakeAnthropic;
using testsupport::FakeReply;

namespace {

struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;

    std::vector<json> lines() const {
        std::vector<json> parsed;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            parsed.push_back(json::parse(line));
        return parsed;
    }
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

CommandRun run_command(const std::vector<std::string>& args, const std::string& input) {
    const auto dir = testsupport::make_temp_dir("nimbal-classify");
    const auto in = dir / "in", out = dir / "out", err = dir / "err";
    std::ofstream(in, std::ios::binary) << input;

    const std::string exe = std::string(NIMBAL_BINARY_ROOT) + "/tools/nimbal-email-classify";
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    CommandRun run;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << exe;
    if (rc == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    run.out = slurp(out);
    run.err = slurp(err);
    std::filesystem::remove_all(dir);
    return run;
}

std::string record(const std::string& id, const std::string& name, const std::string& email,
                   const std::string& subject, const json& labels = json::array()) {
    return json{{"msg_id", id},
                {"sender_name", name},
                {"sender_email", email},
                {"subject", subject},
                {"snippet", ""},
                {"body_text", "Hello, this is the body."},
                {"existing_label_keys", labels}}
        .dump();
}

} // namespace

TEST(ClassifyCommand, ClassifiesEachLineInOrderWithTheHeuristics) {
    const std::string input =
        record("a", "Rita Moreno", "rita@moreno.com", "Can you call me?") + "\n" +
        record("b", "", "noreply@shop.com", "Your order shipped") + "\n\n" +
        record("c", "", "news@paper.com", "Anything", json::array({"newsletters"})) + "\n";
    const CommandRun run = run_command({}, input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        run.out,
        R"({"msg_id":"a","category":"action_needed","reason":"Action language detected from human sender","classifier_used":"heuristic"})"
        "\n"
        R"({"msg_id":"b","category":"orders","reason":"Order/shipping language","classifier_used":"heuristic"})"
        "\n"
        R"({"msg_id":"c","category":"newsletters","reason":"Preserving existing newsletters label","classifier_used":"heuristic"})"
        "\n");
    EXPECT_EQ(run_command({}, "").status, 0);
}

TEST(ClassifyCommand, ReportsMalformedLinesWithTheirNumberAndFails) {
    const std::string input = record("a", "", "noreply@x.com", "Invoice") + "\n" + "{not json\n" +
                              R"({"sender_email": "x@y.com"})"
                              "\n" +
                              R"({"msg_id": "d", "subject": 42})"
                              "\n" +
                              record("e", "", "noreply@x.com", "Sale") + "\n";
    const CommandRun run = run_command({"--batch-size", "1"}, input);
    EXPECT_EQ(run.status, 1);
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["msg_id"], "a");
    EXPECT_EQ(lines[1]["msg_id"], "e");
    EXPECT_NE(run.err.find("line 2: not valid JSON"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("line 3: field 'msg_id' is missing or empty"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("line 4: field 'subject' must be a string"), std::string::npos)
        << run.err;
}

TEST(ClassifyCommand, AnAccountUsesItsRulesAndTheModelThroughTheProductsSettings) {
    testsupport::TempAppHome home;
    FakeAnthropic fake;
    home.set_accounts_yaml("accounts:\n  - {name: personal, email: me@example.com, enabled: true, "
                           "classifier: claude}\n");
    init_db();
    session_scope([](Session& s) {
        s.execute("INSERT INTO sender_rules (account_name, sender_email, category_key, source, "
                  "created_at, "
                  "updated_at) VALUES ('personal', 'boss@corp.com', 'action_needed', 'manual', "
                  "'2026-01-01 00:00:00', '2026-01-01 00:00:00')");
    });
    fake.require_api_key("sk-ant-from-env");
    fake.enqueue(
        FakeReply::text(R"([{"msg_id": "2", "category": "work", "reason": "Status report"}])"));
    env_set("ANTHROPIC_API_KEY", "sk-ant-from-env");
    env_set("ANTHROPIC_BASE_URL", fake.base_url());

    const CommandRun run =
        run_command({"--account", "personal"},
                    record("1", "The Boss", "Boss@Corp.com", "Hi") + "\n" +
                        record("2", "Jo Park", "jo@corp.com", "Weekly status") + "\n");
    env_unset("ANTHROPIC_API_KEY");
    env_unset("ANTHROPIC_BASE_URL");

    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
    EXPECT_EQ(lines[0]["classifier_used"], "sender_rule");
    EXPECT_EQ(lines[0]["reason"], "Sender rule: boss@corp.com \u2192 action_needed");
    EXPECT_EQ(
        lines[1],
        json::parse(
            R"({"msg_id":"2","category":"work","reason":"Status report","classifier_used":"claude"})"));
    ASSERT_EQ(fake.request_count(), 1u);
    const auto sent = fake.requests()[0].classifier_emails();
    ASSERT_EQ(sent.size(), 1u) << "the rule's message is not sent";
    EXPECT_EQ(sent[0]["msg_id"], "2");
}

TEST(ClassifyCommand, AnUnknownAccountOrAFailingModelEndsWithStatusTwo) {
    testsupport::TempAppHome home;
    home.set_accounts_yaml("accounts:\n  - {name: personal, email: me@example.com, enabled: true, "
                           "classifier: claude}\n");
    const CommandRun unknown =
        run_command({"--account", "nope"}, record("1", "", "a@b.com", "x") + "\n");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("Unknown account: nope"), std::string::npos) << unknown.err;

    FakeAnthropic fake;
    fake.enqueue(FakeReply::invalid_key());
    env_set("ANTHROPIC_API_KEY", "sk-ant-bad");
    env_set("ANTHROPIC_BASE_URL", fake.base_url());
    const CommandRun failing =
        run_command({"--account", "personal"}, record("1", "Al Ng", "al@ng.com", "x") + "\n");
    env_unset("ANTHROPIC_API_KEY");
    env_unset("ANTHROPIC_BASE_URL");
    EXPECT_EQ(failing.status, 2);
    EXPECT_NE(failing.err.find("401 authentication_error: invalid x-api-key"), std::string::npos)
        << failing.err;
}
