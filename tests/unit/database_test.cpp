#include "database.h"

#include "config.h"
#include "support/app_home.h"
#include "support/timeutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace backend;
using namespace support;

namespace {

std::set<std::string> names_of(Session& s, const std::string& type) {
    auto q = s.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
    q.bind(1, type);
    std::set<std::string> out;
    while (q.executeStep())
        out.insert(q.getColumn(0).getString());
    return out;
}

std::string schema_text(Session& s) {
    auto q =
        s.query("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
    q.executeStep();
    return q.getColumn(0).getString();
}

void insert_email(Session& s, const std::string& account, const std::string& msg_id) {
    auto st = s.write("INSERT INTO email_records (account_name, gmail_msg_id, briefed, seen_at) "
                      "VALUES (?, ?, 0, ?)");
    st.bind(1, account);
    st.bind(2, msg_id);
    st.bind(3, db_now());
    st.exec();
}

// The schema of an install made before the digest/notification flags, the summary and the
// archive timestamp existed, as the earlier release's ORM wrote it.
const char* OLD_SCHEMA = R"(
CREATE TABLE email_records (
	id INTEGER NOT NULL,
	account_name VARCHAR(64) NOT NULL,
	gmail_msg_id VARCHAR(64) NOT NULL,
	thread_id VARCHAR(64),
	sender_name VARCHAR(255),
	sender_email VARCHAR(255),
	subject TEXT,
	snippet TEXT,
	received_at DATETIME,
	classified_label VARCHAR(64),
	classifier_used VARCHAR(32),
	classifier_reason TEXT,
	briefed BOOLEAN NOT NULL,
	seen_at DATETIME NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_account_msg UNIQUE (account_name, gmail_msg_id)
);
CREATE INDEX ix_email_records_account_name ON email_records (account_name);
CREATE TABLE briefing_runs (
	id INTEGER NOT NULL,
	account_name VARCHAR(64) NOT NULL,
	started_at DATETIME NOT NULL,
	finished_at DATETIME,
	triggered_by VARCHAR(32) NOT NULL,
	messages_processed INTEGER NOT NULL,
	action_needed INTEGER NOT NULL,
	personal INTEGER NOT NULL,
	follow_ups INTEGER NOT NULL,
	error TEXT,
	PRIMARY KEY (id)
);
INSERT INTO briefing_runs VALUES (1, 'work', '2026-03-01 07:00:00.000000', '2026-03-01 07:01:00.000000',
                                  'scheduled', 12, 2, 1, 0, NULL);
INSERT INTO email_records VALUES (1, 'work', 'm1', 't1', 'Ann', 'ann@x', 'Hi', 'snip',
                                  '2026-03-01 06:00:00.000000', 'personal', 'heuristic', 'r', 1,
                                  '2026-03-01 07:00:00.000000');
CREATE TABLE pending_drafts (
	id INTEGER NOT NULL,
	account_name VARCHAR(64) NOT NULL,
	gmail_msg_id VARCHAR(64) NOT NULL,
	thread_id VARCHAR(64),
	sender_name VARCHAR(255),
	sender_email VARCHAR(255),
	original_subject TEXT,
	original_snippet TEXT,
	draft_to VARCHAR(255),
	draft_subject TEXT,
	draft_text TEXT NOT NULL,
	in_reply_to TEXT,
	"references" TEXT,
	status VARCHAR(16) NOT NULL,
	rule_id INTEGER,
	created_at DATETIME NOT NULL,
	sent_at DATETIME,
	discarded_at DATETIME,
	sent_msg_id VARCHAR(64),
	error TEXT,
	PRIMARY KEY (id),
	CONSTRAINT uq_pending_draft_msg UNIQUE (account_name, gmail_msg_id)
);
INSERT INTO pending_drafts (id, account_name, gmail_msg_id, draft_to, draft_text, status, created_at)
VALUES (1, 'work', 'm1', 'ann@x', 'Thanks!', 'pending', '2026-03-01 07:02:00.000000');
CREATE TABLE backlog_runs (
	id INTEGER NOT NULL,
	account_name VARCHAR(64) NOT NULL,
	since DATETIME NOT NULL,
	until DATETIME NOT NULL,
	batch_size INTEGER NOT NULL,
	delay_seconds FLOAT NOT NULL,
	state VARCHAR(16) NOT NULL,
	started_at DATETIME NOT NULL,
	finished_at DATETIME,
	processed_count INTEGER NOT NULL,
	skipped_count INTEGER NOT NULL,
	error_count INTEGER NOT NULL,
	last_processed_msg_id VARCHAR(64),
	next_page_token TEXT,
	error TEXT,
	PRIMARY KEY (id)
);
INSERT INTO backlog_runs VALUES (1, 'work', '2026-02-01 00:00:00.000000', '2026-03-01 00:00:00.000000',
                                 50, 2.0, 'running', '2026-03-01 07:00:00.000000', NULL, 100, 3, 1,
                                 'm9', 'tok2', NULL);
)";

} // namespace

TEST(Database, UrlToPath) {
    EXPECT_EQ(sqlite_path_from_url("sqlite:////abs/data/sorvane.db"), "/abs/data/sorvane.db");
    EXPECT_EQ(sqlite_path_from_url("sqlite:///relative.db"), "relative.db");
    EXPECT_EQ(sqlite_path_from_url("sqlite:///:memory:"), ":memory:");
    EXPECT_EQ(sqlite_path_from_url("sqlite://"), ":memory:");
    EXPECT_EQ(sqlite_path_from_url("sqlite:////x.db?check_same_thread=False"), "/x.db");
    EXPECT_THROW(sqlite_path_from_url("postgresql://host/db"), std::runtime_error);
}

TEST(Database, InitCreatesEveryTableWithItsConstraintsAndIndexes) {
    testsupport::TempAppHome home;
    init_db();
    Session s(get_engine());
    EXPECT_EQ(names_of(s, "table"),
              (std::set<std::string>{"email_records", "briefing_runs", "vip_entries", "label_stats",
                                     "auto_draft_rules", "pending_drafts", "sender_rules",
                                     "backlog_runs"}));
    const auto indexes = names_of(s, "index");
    for (const char* ix :
         {"ix_email_records_account_name", "ix_email_records_gmail_msg_id",
          "ix_email_records_dismissed_at", "ix_vip_entries_email", "ix_label_stats_day",
          "ix_pending_drafts_status", "ix_sender_rules_sender_email", "ix_backlog_runs_state",
          "ix_auto_draft_rules_account_name", "ix_briefing_runs_account_name"})
        EXPECT_TRUE(indexes.count(ix)) << ix;
    const std::string schema = schema_text(s);
    for (const char* uq : {"uq_account_msg", "uq_account_vip", "uq_account_label_day",
                           "uq_auto_draft_rule", "uq_pending_draft_msg", "uq_account_sender_rule"})
        EXPECT_NE(schema.find(uq), std::string::npos) << uq;

    auto q = s.query("PRAGMA journal_mode");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getString(), "wal");
}

TEST(Database, UpgradesAnOlderFileAndIsIdempotent) {
    testsupport::TempAppHome home;
    std::filesystem::create_directories(home / "data");
    {
        SQLite::Database old((home / "data" / "sorvane.db").string(),
                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(OLD_SCHEMA);
    }
    init_db();
    Session s(get_engine());
    auto q = s.query(std::string("SELECT ") + BRIEFING_RUN_COLUMNS + " FROM briefing_runs");
    ASSERT_TRUE(q.executeStep());
    const BriefingRun run = read_briefing_run(q);
    EXPECT_EQ(run.messages_processed, 12);
    EXPECT_FALSE(run.digest_sent);
    EXPECT_FALSE(run.notification_sent);
    EXPECT_EQ(run.summary, std::nullopt);

    auto e = s.query(std::string("SELECT ") + EMAIL_RECORD_COLUMNS + " FROM email_records");
    ASSERT_TRUE(e.executeStep());
    const EmailRecord rec = read_email_record(e);
    EXPECT_EQ(rec.subject, "Hi");
    EXPECT_EQ(rec.dismissed_at, std::nullopt);
    EXPECT_FALSE(names_of(s, "index").count("ix_email_records_dismissed_at"))
        << "an upgraded table does not get the new column's index";

    // The sweep's page journal and the indexes of the dashboard's queries arrive too.
    const auto run_row = get_backlog_run(1);
    ASSERT_TRUE(run_row);
    EXPECT_EQ(run_row->processed_count, 100);
    EXPECT_EQ(run_row->next_page_token, "tok2");
    EXPECT_EQ(run_row->page_verdicts, std::nullopt);
    EXPECT_EQ(run_row->page_done, std::nullopt);
    const auto indexes = names_of(s, "index");
    for (const char* ix : {"ix_email_records_account_received", "ix_email_records_account_sender",
                           "ix_email_records_account_unarchived",
                           "ix_briefing_runs_account_started", "ix_backlog_runs_window",
                           "ix_backlog_runs_started_at"})
        EXPECT_TRUE(indexes.count(ix)) << ix;
    // A draft stored before sends were claimed reads back, ready to be claimed.
    const auto draft = get_pending_draft(1);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->draft_text, "Thanks!");
    EXPECT_EQ(draft->claimed_at, std::nullopt);
    EXPECT_TRUE(claim_pending_draft("work", 1));

    const std::string before = schema_text(s);
    init_db();
    EXPECT_EQ(schema_text(s), before);
}

TEST(Database, UniqueMessagePerAccount) {
    testsupport::TempAppHome home;
    init_db();
    Session s(get_engine());
    insert_email(s, "work", "m1");
    insert_email(s, "home", "m1");
    EXPECT_THROW(insert_email(s, "work", "m1"), SQLite::Exception);
}

TEST(Database, SessionScopeCommitsOrRollsBack) {
    testsupport::TempAppHome home;
    init_db();
    session_scope([](Session& s) { insert_email(s, "work", "kept"); });
    EXPECT_THROW(session_scope([](Session& s) {
                     insert_email(s, "work", "dropped");
                     throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    Session s(get_engine());
    auto q = s.query("SELECT gmail_msg_id FROM email_records");
    std::vector<std::string> ids;
    while (q.executeStep())
        ids.push_back(q.getColumn(0).getString());
    EXPECT_EQ(ids, std::vector<std::string>{"kept"});
}

TEST(Database, AnUncommittedSessionLeavesNothing) {
    testsupport::TempAppHome home;
    init_db();
    {
        Session s(get_engine());
        insert_email(s, "work", "m1");
    }
    Session s(get_engine());
    auto q = s.query("SELECT count(*) FROM email_records");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 0);
}

TEST(Database, ConcurrentWritersWaitInsteadOfFailing) {
    testsupport::TempAppHome home;
    init_db();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 25; ++i) {
                try {
                    session_scope([&](Session& s) {
                        insert_email(s, "acct" + std::to_string(t), "m" + std::to_string(i));
                        // Hold the write lock for a moment so the others must wait.
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    });
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    Session s(get_engine());
    auto q = s.query("SELECT count(*) FROM email_records");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 100);
}

TEST(Database, InMemoryUrlSharesOneDatabaseAcrossSessions) {
    Engine engine("sqlite:///:memory:");
    init_db(engine);
    {
        Session s(engine);
        insert_email(s, "work", "m1");
        s.commit();
    }
    Session other(engine);
    auto q = other.query("SELECT count(*) FROM email_records");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 1);
}

// ---- Typed operations of the tables ----

namespace {

// Runs one statement with text parameters, for rows the product has no writer for yet.
void exec_sql(const std::string& sql, const std::vector<std::string>& params) {
    session_scope([&](Session& s) {
        auto st = s.write(sql);
        for (size_t i = 0; i < params.size(); ++i)
            st.bind(static_cast<int>(i + 1), params[i]);
        st.exec();
    });
}

std::vector<EmailRecord> email_rows() {
    std::vector<EmailRecord> rows;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + EMAIL_RECORD_COLUMNS +
                         " FROM email_records ORDER BY id");
        while (q.executeStep())
            rows.push_back(read_email_record(q));
    });
    return rows;
}

EmailRecord verdict(const std::string& account, const std::string& msg_id,
                    const std::string& subject, const std::string& label, bool briefed) {
    EmailRecord r;
    r.account_name = account;
    r.gmail_msg_id = msg_id;
    r.thread_id = "t-" + msg_id;
    r.sender_email = "ana@example.com";
    r.subject = subject;
    r.received_at = "2026-03-01 07:00:00.000000";
    r.classified_label = label;
    r.classifier_used = "heuristic";
    r.classifier_reason = "why " + label;
    r.briefed = briefed;
    return r;
}

} // namespace

TEST(DatabaseTables, AnEmailRecordKeepsItsFirstSightingAndTakesNewVerdicts) {
    testsupport::TempAppHome home;
    init_db();
    upsert_email_record(verdict("work", "m1", "First", "work", false));
    const auto first = email_rows();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].seen_at.empty()) << "seen now when the record names no time";
    EXPECT_EQ(first[0].received_at, "2026-03-01 07:00:00.000000");
    EXPECT_FALSE(first[0].dismissed_at);

    upsert_email_record(verdict("work", "m1", "Changed", "personal", true));
    upsert_email_record(verdict("work", "m1", "Changed", "noise", false));
    upsert_email_record(verdict("home", "m1", "Other account", "work", false));
    const auto rows = email_rows();
    ASSERT_EQ(rows.size(), 2u) << "one row per account and message";
    EXPECT_EQ(rows[0].subject, "First") << "only the verdict fields change";
    EXPECT_EQ(rows[0].seen_at, first[0].seen_at);
    EXPECT_EQ(rows[0].classified_label, "noise");
    EXPECT_EQ(rows[0].classifier_reason, "why noise");
    EXPECT_TRUE(rows[0].briefed) << "a row once briefed stays briefed";
    EXPECT_EQ(rows[1].account_name, "home");
    EXPECT_FALSE(rows[1].briefed);
}

TEST(DatabaseTables, ABriefingRunStartsEmptyAndFinishesWithItsOutcome) {
    testsupport::TempAppHome home;
    init_db();
    const long long id = insert_briefing_run("work", "scheduled");
    const auto read_run = [id] {
        std::optional<BriefingRun> run;
        session_scope([&](Session& s) {
            auto q = s.query(std::string("SELECT ") + BRIEFING_RUN_COLUMNS +
                             " FROM briefing_runs WHERE id = ?");
            q.bind(1, static_cast<int64_t>(id));
            if (q.executeStep()) run = read_briefing_run(q);
        });
        return run.value();
    };
    const BriefingRun started = read_run();
    EXPECT_EQ(started.account_name, "work");
    EXPECT_EQ(started.triggered_by, "scheduled");
    EXPECT_FALSE(started.finished_at);
    EXPECT_EQ(started.messages_processed, 0);
    EXPECT_FALSE(started.digest_sent);

    BriefingRun outcome;
    outcome.account_name = "ignored";
    outcome.messages_processed = 7;
    outcome.action_needed = 2;
    outcome.personal = 1;
    outcome.follow_ups = 3;
    outcome.error = "partly failed";
    outcome.digest_sent = true;
    outcome.summary = "All quiet.";
    finish_briefing_run(id, outcome);
    const BriefingRun finished = read_run();
    EXPECT_EQ(finished.account_name, "work");
    EXPECT_EQ(finished.started_at, started.started_at);
    EXPECT_TRUE(finished.finished_at);
    EXPECT_EQ(finished.messages_processed, 7);
    EXPECT_EQ(finished.action_needed, 2);
    EXPECT_EQ(finished.personal, 1);
    EXPECT_EQ(finished.follow_ups, 3);
    EXPECT_EQ(finished.error, "partly failed");
    EXPECT_TRUE(finished.digest_sent);
    EXPECT_FALSE(finished.notification_sent);
    EXPECT_EQ(finished.summary, "All quiet.");

    EXPECT_NO_THROW(finish_briefing_run(id + 100, outcome)) << "a vanished row is not an error";
}

TEST(DatabaseTables, VipEntriesOfOneAccountInTheOrderAdded) {
    testsupport::TempAppHome home;
    init_db();
    const char* sql =
        "INSERT INTO vip_entries (account_name, email, status, added_at) VALUES (?, ?, ?, ?)";
    exec_sql(sql, {"work", "zed@example.com", "confirmed", db_now()});
    exec_sql(sql, {"home", "ana@example.com", "confirmed", db_now()});
    exec_sql(sql, {"work", "ana@example.com", "snoozed", db_now()});
    const auto entries = list_vip_entries("work");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].email, "zed@example.com");
    EXPECT_EQ(entries[1].email, "ana@example.com");
    EXPECT_EQ(entries[1].status, "snoozed");
    EXPECT_TRUE(list_vip_entries("nobody").empty());
}

TEST(DatabaseTables, AnAutoDraftRuleMatchesBySenderOrCategoryLowestIdFirst) {
    testsupport::TempAppHome home;
    init_db();
    const char* sql = "INSERT INTO auto_draft_rules (account_name, match_kind, match_value, "
                      "enabled, created_at) VALUES (?, ?, ?, ?, ?)";
    exec_sql(sql, {"work", "sender", "ana@example.com", "1", db_now()}); // 1
    exec_sql(sql, {"work", "category", "personal", "1", db_now()});      // 2
    exec_sql(sql, {"work", "sender", "bo@example.com", "0", db_now()});  // 3, disabled
    exec_sql(sql, {"home", "category", "work", "1", db_now()});          // 4
    const struct {
        std::string account, sender, category;
        std::optional<long long> rule;
    } cases[] = {
        {"work", "ana@example.com", "noise", 1},
        {"work", "cy@example.com", "personal", 2},
        {"work", "ana@example.com", "personal", 1},
        {"work", "bo@example.com", "noise", std::nullopt},
        {"work", "cy@example.com", "work", std::nullopt},
        {"home", "ana@example.com", "work", 4},
        {"work", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto rule = find_auto_draft_rule(c.account, c.sender, c.category);
        EXPECT_EQ(rule ? std::optional(rule->id) : std::nullopt, c.rule)
            << c.account << " " << c.sender << " " << c.category;
    }
    const auto rule = find_auto_draft_rule("work", "ana@example.com", "noise");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->match_kind, "sender");
    EXPECT_EQ(rule->match_value, "ana@example.com");
    EXPECT_TRUE(rule->enabled);
}

TEST(DatabaseTables, OnePendingDraftPerAccountAndMessage) {
    testsupport::TempAppHome home;
    init_db();
    PendingDraft draft;
    draft.account_name = "work";
    draft.gmail_msg_id = "m1";
    draft.sender_email = "ana@example.com";
    draft.draft_text = "Thanks, will do.";
    draft.references = "<a@x> <b@x>";
    draft.rule_id = 4;
    EXPECT_FALSE(pending_draft_exists("work", "m1"));
    const long long id = insert_pending_draft(draft);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(pending_draft_exists("work", "m1"));
    EXPECT_FALSE(pending_draft_exists("home", "m1"));
    EXPECT_THROW(insert_pending_draft(draft), SQLite::Exception);

    std::vector<PendingDraft> rows;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + PENDING_DRAFT_COLUMNS + " FROM pending_drafts");
        while (q.executeStep())
            rows.push_back(read_pending_draft(q));
    });
    ASSERT_EQ(rows.size(), 1u) << "the refused duplicate left nothing behind";
    EXPECT_EQ(rows[0].id, id);
    EXPECT_EQ(rows[0].status, "pending");
    EXPECT_FALSE(rows[0].created_at.empty());
    EXPECT_EQ(rows[0].references, "<a@x> <b@x>");
    EXPECT_EQ(rows[0].rule_id, 4);
    EXPECT_FALSE(rows[0].thread_id);
}

TEST(DatabaseTables, SenderRulesOfTheAskedAddressesOnly) {
    testsupport::TempAppHome home;
    init_db();
    const char* sql = "INSERT INTO sender_rules (account_name, sender_email, category_key, "
                      "source, created_at, updated_at) VALUES (?, ?, ?, 'manual', ?, ?)";
    exec_sql(sql, {"work", "ana@example.com", "receipts", db_now(), db_now()});
    exec_sql(sql, {"work", "bo@example.com", "work", db_now(), db_now()});
    exec_sql(sql, {"home", "cy@example.com", "noise", db_now(), db_now()});

    std::set<std::string> asked = {"ana@example.com", "cy@example.com", "o'brien@example.com"};
    for (int i = 0; i < 500; ++i)
        asked.insert("someone" + std::to_string(i) + "@example.com");
    const auto rules = find_sender_rules("work", asked);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].sender_email, "ana@example.com");
    EXPECT_EQ(rules[0].category_key, "receipts");
    EXPECT_EQ(rules[0].source, "manual");
    EXPECT_TRUE(find_sender_rules("work", {}).empty());
}
