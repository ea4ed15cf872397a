#pragma once
// Request validation and the shared response bodies. A body that breaks its declared
// constraints is refused with 422 and one problem per field before the handler acts on it.
#include "web/http.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace backend::web {

struct StrRule {
    std::optional<size_t> min_length; // in characters
    std::optional<size_t> max_length;
};

// Reads fields of a JSON object body, collecting every problem; finish() throws them.
class BodyReader {
  public:
    // With `required` false an empty body reads as an empty object.
    explicit BodyReader(const Request& request, bool required = true);
    explicit BodyReader(nlohmann::ordered_json body, std::vector<std::string> location = {"body"});

    std::string required_str(const std::string& key, StrRule rule = {});
    std::string str(const std::string& key, const std::string& fallback, StrRule rule = {});
    // Absent or null reads as nothing.
    std::optional<std::string> optional_str(const std::string& key, StrRule rule = {});
    std::string choice(const std::string& key, std::initializer_list<const char*> allowed,
                       const std::optional<std::string>& fallback);
    std::optional<std::string> optional_choice(const std::string& key,
                                               std::initializer_list<const char*> allowed);
    bool boolean(const std::string& key, bool fallback);
    std::optional<bool> optional_bool(const std::string& key);
    std::optional<long long> optional_int(const std::string& key, std::optional<long long> min = {},
                                          std::optional<long long> max = {});
    long long integer(const std::string& key, long long fallback, std::optional<long long> min = {},
                      std::optional<long long> max = {});
    double number(const std::string& key, double fallback, std::optional<double> min = {});
    // An ISO 8601 date-time read by `parse`; nothing (and a problem) when missing or malformed.
    template <typename Parse>
    auto required_datetime(const std::string& key, Parse parse) -> decltype(parse(std::string())) {
        const std::string text = required_str(key);
        if (!usable_ || !has(key) || !field(key)->is_string()) return std::nullopt;
        auto value = parse(text);
        if (!value) add_problem(key, "Input should be a valid datetime", "datetime_parsing");
        return value;
    }
    bool has(const std::string& key) const;
    const nlohmann::ordered_json& raw() const { return body_; }

    void add_problem(const std::string& key, const std::string& msg, const std::string& type);
    // Throws RequestValidationError when any problem was found.
    void finish() const;

  private:
    const nlohmann::ordered_json* field(const std::string& key) const;
    std::vector<std::string> loc(const std::string& key) const;
    nlohmann::ordered_json body_;
    std::vector<std::string> location_;
    std::vector<FieldProblem> problems_;
    bool usable_ = true;
};

// A boolean query parameter ("true", "1", "yes", "on" and their opposites).
bool query_bool(const Request& request, const std::string& key, bool fallback);

// An integer query parameter within [min, max]; 422 when it is not one.
long long query_int(const Request& request, const std::string& key, long long fallback,
                    std::optional<long long> min = {}, std::optional<long long> max = {});

// Lax boolean reading shared by bodies and queries; nothing when the value is not a boolean.
std::optional<bool> parse_bool_value(const nlohmann::ordered_json& value);

nlohmann::ordered_json simple_ok(const std::string& message = "", bool ok = true);

// Response fields: the text or null; a stored UTC timestamp as ISO 8601 without offset (null
// when absent or unreadable).
nlohmann::ordered_json text_or_null(const std::optional<std::string>& value);
nlohmann::ordered_json stored_time(const std::optional<std::string>& value);

} // namespace backend::web
