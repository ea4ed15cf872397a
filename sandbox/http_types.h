#pragma once
// The emulator's view of an HTTP exchange, independent of the server library.
#include "support/url.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string path;      // percent-decoded, without the query
    std::string raw_query; // as sent
    Pairs query;           // decoded, in order, repeated names kept
    Pairs headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    // The media type of Content-Type, lower-cased and without parameters ("" when absent), so
    // that "Application/JSON; charset=utf-8" is JSON and "text/plain; x=application/json" is not.
    std::string media_type() const;
    std::optional<std::string> param(std::string_view name) const;
    std::vector<std::string> params(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    Pairs headers;
    std::string body;
    bool close_connection = false; // drop the connection without answering
    int delay_ms = 0;              // answer after this long

    static HttpReply json(int status, std::string body);
};

using support::iequals;
using support::parse_query;
using support::percent_decode;
using support::url_encode;

} // namespace sandbox
