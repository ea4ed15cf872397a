#include "database.h"

#include "config.h"
#include "support/app_home.h"
#include "support/timeutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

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
