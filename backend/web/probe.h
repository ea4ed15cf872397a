#pragma once
// A minimal loopback probe: the status code of a GET, without loading the full HTTP client.
// The launcher polls the health endpoint with it while the process is still starting.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace backend::web {

// What `GET path` on host:port answered: its status and Server header ("" when it names none).
// Nothing when the server cannot be reached, does not answer within `timeout` (connect and
// read), or answers something that is not HTTP.
struct ProbeAnswer {
    int status = 0;
    std::string server;
};
std::optional<ProbeAnswer> probe(const std::string& host, uint16_t port, const std::string& path,
                                 std::chrono::milliseconds timeout);

// The response status alone.
std::optional<int> probe_status(const std::string& host, uint16_t port, const std::string& path,
                                std::chrono::milliseconds timeout);

} // namespace backend::web
