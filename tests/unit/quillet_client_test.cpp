// The telemetry client against a real SQLite file and a fake ingest service on loopback.
#include "quillet_telemetry/quillet_telemetry.h"

#include "support/logging.h"

#include "fakes/fake_ingest.h"
#include "support/app_home.h"
#include "support/helpers.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

using namespace quillet_telemetry;
using namespace std::chrono_literals;

namespace {

const EventSchema PING_SCHEMA{"Ping", "ping", {{.name = "n", .type = FieldType::Int}}};
const EventSchema CARRIER_SCHEMA{"Carrier", "carrier", {{.name = "meta", .type = FieldType::Any}}};
const EventSchema VERSIONED_SCHEMA{
    "Versioned", "versioned", {{.name = "app_version", .type = FieldType::String}}};

struct Ping : BaseEvent {
    explicit Ping(int n) : BaseEvent(PING_SCHEMA, Json{{"n", n}}) {}
};

class TelemetryClient : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = testsupport::make_temp_dir("quillet"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    TelemetryOptions options(bool opt_in, std::optional<std::string> ingest) const {
        TelemetryOptions o;
        o.install_id = "5b0c3f4e-0000-4000-8000-000000000001";
        o.app_name = "demo";
        o.app_version = "1.2.3";
        o.local_sink_path = dir_ / "data" / "metrics.db";
        o.ingest_url = std::move(ingest);
        o.events_opt_in = opt_in;
        // Back-off sleeps last 100 µs per "second"; the flush thread keeps its 30 s interval,
        // so only the explicit rounds of a test upload.
        o.backoff_sleep_scale = 0.0001;
        return o;
    }

    // Rows as the file holds them: (id, uploaded).
    std::vector<std::pair<int64_t, int>> stored_rows(const std::filesystem::path& db) const {
        SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(conn, "SELECT id, uploaded FROM events ORDER BY id");
        std::vector<std::pair<int64_t, int>> rows;
        while (q.executeStep())
            rows.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getInt());
        return rows;
    }

    std::filesystem::path dir_;
    testsupport::FakeIngest ingest_;
};

} // namespace

TEST_F(TelemetryClient, KeepsEverythingLocalUnlessOptedInWithAnIngestAddress) {
    struct Case {
        const char* name;
        bool opt_in;
        bool with_url;
    };
    for (const Case c : {Case{"opted out", false, true}, Case{"no ingest url", true, false}}) {
        auto o = options(c.opt_in, c.with_url ? std::optional(ingest_.base_url()) : std::nullopt);
        o.local_sink_path = dir_ / c.name / "metrics.db";
        o.flush_interval_seconds = 0.001;
        {
            Telemetry t(o);
            for (int i = 0; i < 3; ++i)
                t.track(Ping(i));
            t.flush();
            EXPECT_FALSE(t.flush_thread_started()) << c.name;
            std::this_thread::sleep_for(20ms); // many flush intervals at this scale
            t.shutdown();
        }
        EXPECT_EQ(stored_rows(o.local_sink_path),
                  (std::vector<std::pair<int64_t, int>>{{1, 0}, {2, 0}, {3, 0}}))
            << c.name;
    }
    EXPECT_EQ(ingest_.request_count(), 0u);
}

TEST_F(TelemetryClient, UploadsBatchesOfAtMostAHundredOldestFirstInTheBatchFormat) {
    auto o = options(true, ingest_.base_url());
    Telemetry t(o);
    for (int i = 0; i < 150; ++i)
        t.track(Ping(i));

    t.flush();
    t.flush();
    t.flush(); // nothing left: no request
    const auto requests = ingest_.requests();
    ASSERT_EQ(requests.size(), 2u);

    std::vector<long long> first_ids, second_ids;
    for (long long i = 1; i <= 100; ++i)
        first_ids.push_back(i);
    for (long long i = 101; i <= 150; ++i)
        second_ids.push_back(i);
    EXPECT_EQ(requests[0].batch_ids(), first_ids);
    EXPECT_EQ(requests[1].batch_ids(), second_ids);

    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/events");
    EXPECT_EQ(r.header("Authorization"), "Bearer 5b0c3f4e-0000-4000-8000-000000000001");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    std::vector<std::string> top_keys, item_keys;
    for (const auto& [k, _] : r.json.items())
        top_keys.push_back(k);
    for (const auto& [k, _] : r.json["batch"][0].items())
        item_keys.push_back(k);
    EXPECT_EQ(top_keys, (std::vector<std::string>{"batch", "app_name"}));
    EXPECT_EQ(item_keys, (std::vector<std::string>{"id", "ts", "event_name", "payload"}));
    EXPECT_EQ(r.json["app_name"], "demo");

    // Each item carries its row: the write time and the payload parsed.
    const Json row = t.diagnostics(150).back();
    const auto& item = r.json["batch"][0];
    EXPECT_EQ(item["ts"], row["ts"]);
    EXPECT_EQ(item["event_name"], "ping");
    EXPECT_EQ(item["payload"], row["payload"]);
    EXPECT_EQ(item["payload"]["n"], 0);
    EXPECT_EQ(item["payload"]["install_id"], o.install_id);
    EXPECT_EQ(item["payload"]["app_name"], "demo");
    EXPECT_EQ(item["payload"]["app_version"], "1.2.3");
    t.shutdown();
    for (const auto& [id, uploaded] : stored_rows(o.local_sink_path))
        EXPECT_EQ(uploaded, 1) << id;
}

TEST_F(TelemetryClient, FlushThreadStartsWithTheFirstStoredEventAndUploadsOnItsOwn) {
    auto o = options(true, ingest_.base_url());
    o.flush_interval_seconds = 0.005;
    Telemetry t(o);
    EXPECT_FALSE(t.flush_thread_started());
    EXPECT_EQ(t.flush_thread_name(), "quillet-telemetry-flush-demo");
    t.track(Ping(7));
    EXPECT_TRUE(t.flush_thread_started());
    ASSERT_TRUE(ingest_.wait_for_requests(1, 10s));
    EXPECT_EQ(ingest_.requests()[0].batch_ids(), (std::vector<long long>{1}));
    t.shutdown();
}

TEST_F(TelemetryClient, ClientErrorsDropTheBatchServerErrorsBackOffAndRetry) {
    support::LogCapture logs;
    auto o = options(true, ingest_.base_url());
    Telemetry t(o);
    t.track(Ping(1));
    t.track(Ping(2));

    ingest_.queue_statuses({503, 503, 500});
    t.flush();
    EXPECT_DOUBLE_EQ(t.current_backoff(), 10.0);
    EXPECT_TRUE(logs.contains("ingest returned 503; backing off"));
    t.flush();
    EXPECT_DOUBLE_EQ(t.current_backoff(), 20.0);
    t.flush();
    EXPECT_DOUBLE_EQ(t.current_backoff(), 40.0);
    EXPECT_EQ(stored_rows(o.local_sink_path),
              (std::vector<std::pair<int64_t, int>>{{1, 0}, {2, 0}}));

    t.flush(); // 200: delivered, back-off reset
    EXPECT_DOUBLE_EQ(t.current_backoff(), 5.0);
    EXPECT_EQ(stored_rows(o.local_sink_path),
              (std::vector<std::pair<int64_t, int>>{{1, 1}, {2, 1}}));
    EXPECT_EQ(ingest_.requests()[3].batch_ids(), (std::vector<long long>{1, 2}));

    t.track(Ping(3));
    ingest_.queue_statuses({503, 422});
    t.flush();
    t.flush(); // 422: dropped, never resent; the back-off is left as it was
    EXPECT_TRUE(logs.contains("ingest rejected batch with 422; dropping 1 events"));
    EXPECT_DOUBLE_EQ(t.current_backoff(), 10.0);
    t.flush();
    EXPECT_EQ(ingest_.request_count(), 6u);
    EXPECT_EQ(stored_rows(o.local_sink_path).back(), (std::pair<int64_t, int>{3, 1}));
    t.shutdown();
}

TEST_F(TelemetryClient, TransportFailuresKeepRowsAndBackOff) {
    support::LogCapture logs;
    const testsupport::ClosedPort closed;
    auto o = options(true, closed.url());
    Telemetry t(o);
    t.track(Ping(1));
    t.flush();
    EXPECT_TRUE(logs.contains("ingest POST failed; will retry after backoff"));
    EXPECT_DOUBLE_EQ(t.current_backoff(), 10.0);
    EXPECT_EQ(stored_rows(o.local_sink_path), (std::vector<std::pair<int64_t, int>>{{1, 0}}));
    t.shutdown();
}

TEST(Backoff, DoublesUpToFiveMinutesWithAQuarterOfJitterAtMost) {
    std::vector<double> seen;
    double b = BACKOFF_MIN_SECONDS;
    for (int i = 0; i < 9; ++i) {
        seen.push_back(b);
        b = next_backoff(b);
    }
    EXPECT_EQ(seen, (std::vector<double>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
    EXPECT_DOUBLE_EQ(backoff_sleep_seconds(5, 0.0), 5.0);
    EXPECT_DOUBLE_EQ(backoff_sleep_seconds(5, 0.5), 5.625);
    EXPECT_LT(backoff_sleep_seconds(5, 0.999999), 6.25);
    EXPECT_DOUBLE_EQ(backoff_sleep_seconds(600, 1.0), 375.0); // capped before the jitter
}

TEST_F(TelemetryClient, ForbiddenKeyAtAnyDepthThrowsAndWritesNothing) {
    auto o = options(true, ingest_.base_url());
    Telemetry t(o);
    const BaseEvent nested(CARRIER_SCHEMA,
                           Json{{"meta", Json::parse(R"({"items":[{"to":"bob@example.com"}]})")}});
    try {
        t.track(nested);
        FAIL() << "not refused";
    } catch (const ForbiddenFieldError& e) {
        EXPECT_EQ(e.field_name, "to");
        EXPECT_EQ(e.path, "meta.items[0].to");
    }
    const BaseEvent top(CARRIER_SCHEMA, Json{{"meta", {{"email", "x"}}}});
    EXPECT_THROW(t.track(top), ForbiddenFieldError);
    EXPECT_TRUE(t.diagnostics().empty());
    EXPECT_FALSE(t.flush_thread_started());

    // A client with its own denylist applies it instead.
    auto custom = options(false, std::nullopt);
    custom.local_sink_path = dir_ / "custom.db";
    custom.forbidden_fields = {"n"};
    Telemetry strict(custom);
    EXPECT_THROW(strict.track(Ping(1)), ForbiddenFieldError);
    EXPECT_NO_THROW(strict.track(top));
}

TEST_F(TelemetryClient, StampsOnlyWhatTheEventDoesNotCarry) {
    Telemetry t(options(false, std::nullopt));
    t.track(BaseEvent(VERSIONED_SCHEMA, Json{{"app_version", "9.9.9"}}));
    const Json payload = t.diagnostics(1)[0]["payload"];
    std::vector<std::string> keys;
    for (const auto& [k, _] : payload.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"event_name", "ts", "app_version", "install_id",
                                              "app_name"}));
    EXPECT_EQ(payload["app_version"], "9.9.9");
    EXPECT_EQ(payload["app_name"], "demo");
}

TEST_F(TelemetryClient, DiagnosticsListNewestFirstWithUploadedAsBoolean) {
    Telemetry t(options(true, ingest_.base_url()));
    t.track(Ping(1));
    t.flush();
    t.track(Ping(2));
    t.track(Ping(3));
    const Json rows = t.diagnostics(2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], 3);
    EXPECT_EQ(rows[1]["id"], 2);
    EXPECT_EQ(rows[0]["uploaded"], false);
    EXPECT_EQ(t.diagnostics(5).back()["uploaded"], true);
    EXPECT_EQ(rows[0]["payload"]["n"], 3);
    EXPECT_TRUE(std::regex_match(rows[0]["ts"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")));
}

TEST_F(TelemetryClient, ShutdownIsIdempotentCutsABackoffShortAndLeavesRowsQueued) {
    support::LogCapture logs;
    auto o = options(true, ingest_.base_url());
    o.backoff_sleep_scale = 1.0; // a real 5 to 6.25 second back-off sleep
    Telemetry t(o);
    t.track(Ping(1));
    ingest_.set_default_status(503);
    auto round = std::async(std::launch::async, [&] { t.flush(); });
    ASSERT_TRUE(ingest_.wait_for_requests(1, 10s));
    std::this_thread::sleep_for(50ms); // into the sleep

    const auto start = std::chrono::steady_clock::now();
    t.shutdown();
    ASSERT_EQ(round.wait_for(4s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_NO_THROW(t.shutdown());

    // After shutdown the store is closed: track is only logged.
    EXPECT_NO_THROW(t.track(Ping(2)));
    EXPECT_TRUE(logs.contains("Local sink write failed for ping"));
    EXPECT_EQ(stored_rows(o.local_sink_path), (std::vector<std::pair<int64_t, int>>{{1, 0}}));
}

TEST_F(TelemetryClient, TwoClientsOnTwoFilesDoNotInterfere) {
    auto a_opts = options(true, ingest_.base_url());
    auto b_opts = options(false, std::nullopt);
    b_opts.local_sink_path = dir_ / "other" / "metrics.db";
    Telemetry a(a_opts), b(b_opts);
    a.track(Ping(1));
    b.track(Ping(2));
    b.track(Ping(3));
    a.flush();
    EXPECT_EQ(a.diagnostics().size(), 1u);
    EXPECT_EQ(b.diagnostics().size(), 2u);
    EXPECT_EQ(b.diagnostics()[0]["uploaded"], false);
    EXPECT_EQ(ingest_.requests().at(0).batch_ids(), (std::vector<long long>{1}));
}

TEST_F(TelemetryClient, UnreadableStoreIsLoggedAndNeverThrown) {
    support::LogCapture logs;
    auto o = options(true, ingest_.base_url());
    std::filesystem::create_directories(o.local_sink_path.parent_path());
    std::ofstream(o.local_sink_path) << std::string(4096, 'x'); // not a database
    Telemetry t(o);
    EXPECT_NO_THROW(t.track(Ping(1)));
    EXPECT_TRUE(logs.contains("Local sink write failed for ping"));
    EXPECT_FALSE(t.flush_thread_started());
}
