#pragma once
// An in-process fake of a crash-report project on loopback: it accepts envelopes at
// POST /api/{project}/envelope/ with the protocol's auth header, splits them into their
// header, item header and event, and records them.
#include "web/http.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace backend::web {
class ThreadedHttpServer;
}

namespace testsupport {

struct SentryEnvelope {
    std::string path;
    std::string auth_header;
    std::string content_type;
    nlohmann::ordered_json header;
    nlohmann::ordered_json item_header;
    nlohmann::ordered_json event;
};

class FakeSentry {
  public:
    explicit FakeSentry(std::string public_key = "0123456789abcdef", std::string project_id = "42");
    ~FakeSentry();
    FakeSentry(const FakeSentry&) = delete;
    FakeSentry& operator=(const FakeSentry&) = delete;

    // "http://{public_key}@127.0.0.1:{port}/{project_id}"
    std::string dsn() const;
    std::vector<SentryEnvelope> envelopes() const;
    // Requests refused as malformed or unauthenticated.
    size_t refused_count() const;
    bool wait_for_envelopes(size_t count, std::chrono::milliseconds timeout) const;
    // Until release(), envelopes are not answered (nor recorded): a slow crash-report service.
    void hold();
    void release();

  private:
    backend::web::Response handle(const backend::web::Request& request);

    std::string public_key_, project_id_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SentryEnvelope> envelopes_;
    size_t refused_ = 0;
    bool held_ = false;
    std::unique_ptr<backend::web::ThreadedHttpServer> server_;
};

} // namespace testsupport
