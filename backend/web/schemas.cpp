#include "web/schemas.h"

#include "support/text.h"
#include "support/timeutil.h"

using namespace support;

namespace backend::web {

BodyReader::BodyReader(const Request& request, bool required) : location_({"body"}) {
    // The route table refuses other types before the handler runs; this catches a route that
    // reads JSON without declaring it.
    if (!request.body.empty() && request.content_type() != "application/json")
        throw HttpError(415, "Content-Type must be application/json.");
    if (trim(request.body).empty()) {
        if (required) {
            problems_.push_back({{"body"}, "Field required", "missing"});
            usable_ = false;
        } else {
            body_ = nlohmann::ordered_json::object();
        }
        return;
    }
    body_ = nlohmann::ordered_json::parse(request.body, nullptr, false);
    if (body_.is_discarded()) {
        problems_.push_back({{"body"}, "JSON decode error", "json_invalid"});
        usable_ = false;
    } else if (!body_.is_object()) {
        problems_.push_back(
            {{"body"}, "Input should be a valid dictionary or object", "model_attributes_type"});
        usable_ = false;
    }
}

BodyReader::BodyReader(nlohmann::ordered_json body, std::vector<std::string> location)
    : body_(std::move(body)), location_(std::move(location)) {
    if (!body_.is_object()) {
        problems_.push_back(
            {location_, "Input should be a valid dictionary or object", "model_attributes_type"});
        usable_ = false;
    }
}

std::vector<std::string> BodyReader::loc(const std::string& key) const {
    auto l = location_;
    l.push_back(key);
    return l;
}

void BodyReader::add_problem(const std::string& key, const std::string& msg,
                             const std::string& type) {
    problems_.push_back({loc(key), msg, type});
}

const nlohmann::ordered_json* BodyReader::field(const std::string& key) const {
    if (!usable_) return nullptr;
    auto it = body_.find(key);
    return it == body_.end() ? nullptr : &*it;
}

bool BodyReader::has(const std::string& key) const {
    return field(key) != nullptr;
}

namespace {
bool check_length(BodyReader& r, const std::string& key, const std::string& value,
                  const StrRule& rule) {
    const size_t n = utf8_length(value);
    if (rule.min_length && n < *rule.min_length) {
        r.add_problem(key,
                      "String should have at least " + std::to_string(*rule.min_length) +
                          (*rule.min_length == 1 ? " character" : " characters"),
                      "string_too_short");
        return false;
    }
    if (rule.max_length && n > *rule.max_length) {
        r.add_problem(key,
                      "String should have at most " + std::to_string(*rule.max_length) +
                          (*rule.max_length == 1 ? " character" : " characters"),
                      "string_too_long");
        return false;
    }
    return true;
}
} // namespace

std::string BodyReader::required_str(const std::string& key, StrRule rule) {
    const auto* v = field(key);
    if (!usable_) return "";
    if (!v) {
        add_problem(key, "Field required", "missing");
        return "";
    }
    if (!v->is_string()) {
        add_problem(key, "Input should be a valid string", "string_type");
        return "";
    }
    std::string s = v->get<std::string>();
    check_length(*this, key, s, rule);
    return s;
}

std::string BodyReader::str(const std::string& key, const std::string& fallback, StrRule rule) {
    const auto* v = field(key);
    if (!v) return fallback;
    if (!v->is_string()) {
        add_problem(key, "Input should be a valid string", "string_type");
        return fallback;
    }
    std::string s = v->get<std::string>();
    check_length(*this, key, s, rule);
    return s;
}

std::optional<std::string> BodyReader::optional_str(const std::string& key, StrRule rule) {
    const auto* v = field(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
        add_problem(key, "Input should be a valid string", "string_type");
        return std::nullopt;
    }
    std::string s = v->get<std::string>();
    if (!check_length(*this, key, s, rule)) return std::nullopt;
    return s;
}

namespace {
std::string allowed_list(std::initializer_list<const char*> allowed) {
    std::string out;
    size_t i = 0;
    for (const char* a : allowed) {
        if (i) out += (i + 1 == allowed.size()) ? " or " : ", ";
        out += "'" + std::string(a) + "'";
        ++i;
    }
    return out;
}
} // namespace

std::string BodyReader::choice(const std::string& key, std::initializer_list<const char*> allowed,
                               const std::optional<std::string>& fallback) {
    const auto* v = field(key);
    if (!usable_) return fallback.value_or("");
    if (!v) {
        if (fallback) return *fallback;
        add_problem(key, "Field required", "missing");
        return "";
    }
    if (v->is_string()) {
        const std::string s = v->get<std::string>();
        for (const char* a : allowed)
            if (s == a) return s;
    }
    add_problem(key, "Input should be " + allowed_list(allowed), "literal_error");
    return fallback.value_or("");
}

std::optional<std::string> BodyReader::optional_choice(const std::string& key,
                                                       std::initializer_list<const char*> allowed) {
    const auto* v = field(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) {
        const std::string s = v->get<std::string>();
        for (const char* a : allowed)
            if (s == a) return s;
    }
    add_problem(key, "Input should be " + allowed_list(allowed), "literal_error");
    return std::nullopt;
}

std::optional<bool> parse_bool_value(const nlohmann::ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) {
        const auto n = v.get<long long>();
        if (n == 0 || n == 1) return n == 1;
        return std::nullopt;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d == 0.0 || d == 1.0) return d == 1.0;
        return std::nullopt;
    }
    if (v.is_string()) {
        const std::string s = to_lower_ascii(v.get<std::string>());
        for (const char* t : {"true", "1", "yes", "on", "y", "t"})
            if (s == t) return true;
        for (const char* f : {"false", "0", "no", "off", "n", "f"})
            if (s == f) return false;
    }
    return std::nullopt;
}

bool BodyReader::boolean(const std::string& key, bool fallback) {
    const auto* v = field(key);
    if (!v) return fallback;
    if (auto b = parse_bool_value(*v)) return *b;
    add_problem(key, "Input should be a valid boolean", "bool_type");
    return fallback;
}

std::optional<bool> BodyReader::optional_bool(const std::string& key) {
    const auto* v = field(key);
    if (!v || v->is_null()) return std::nullopt;
    if (auto b = parse_bool_value(*v)) return b;
    add_problem(key, "Input should be a valid boolean", "bool_type");
    return std::nullopt;
}

std::optional<long long> BodyReader::optional_int(const std::string& key,
                                                  std::optional<long long> min,
                                                  std::optional<long long> max) {
    const auto* v = field(key);
    if (!v || v->is_null()) return std::nullopt;
    long long n = 0;
    if (v->is_number_integer() || v->is_number_unsigned())
        n = v->get<long long>();
    else if (v->is_number_float() &&
             v->get<double>() == static_cast<double>(static_cast<long long>(v->get<double>())))
        n = static_cast<long long>(v->get<double>());
    else {
        add_problem(key, "Input should be a valid integer", "int_type");
        return std::nullopt;
    }
    if (min && n < *min) {
        add_problem(key, "Input should be greater than or equal to " + std::to_string(*min),
                    "greater_than_equal");
        return std::nullopt;
    }
    if (max && n > *max) {
        add_problem(key, "Input should be less than or equal to " + std::to_string(*max),
                    "less_than_equal");
        return std::nullopt;
    }
    return n;
}

long long BodyReader::integer(const std::string& key, long long fallback,
                              std::optional<long long> min, std::optional<long long> max) {
    const auto* v = field(key);
    if (!v) return fallback;
    if (v->is_null()) {
        add_problem(key, "Input should be a valid integer", "int_type");
        return fallback;
    }
    return optional_int(key, min, max).value_or(fallback);
}

double BodyReader::number(const std::string& key, double fallback, std::optional<double> min) {
    const auto* v = field(key);
    if (!v) return fallback;
    if (!v->is_number()) {
        add_problem(key, "Input should be a valid number", "float_type");
        return fallback;
    }
    const double n = v->get<double>();
    if (min && n < *min) {
        std::string bound = std::to_string(*min);
        bound.erase(bound.find_last_not_of('0') + 1);
        if (bound.back() == '.') bound += '0';
        add_problem(key, "Input should be greater than or equal to " + bound, "greater_than_equal");
        return fallback;
    }
    return n;
}

void BodyReader::finish() const {
    if (!problems_.empty()) throw RequestValidationError(problems_);
}

bool query_bool(const Request& request, const std::string& key, bool fallback) {
    auto v = request.query_param(key);
    if (!v) return fallback;
    if (auto b = parse_bool_value(nlohmann::ordered_json(*v))) return *b;
    throw RequestValidationError(
        {{{"query", key}, "Input should be a valid boolean", "bool_parsing"}});
}

long long query_int(const Request& request, const std::string& key, long long fallback,
                    std::optional<long long> min, std::optional<long long> max) {
    const auto v = request.query_param(key);
    if (!v) return fallback;
    auto problem = [&](const std::string& msg, const std::string& type) {
        return RequestValidationError({{{"query", key}, msg, type}});
    };
    long long n = 0;
    size_t used = 0;
    try {
        n = std::stoll(*v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (v->empty() || used != v->size())
        throw problem("Input should be a valid integer, unable to parse string as an integer",
                      "int_parsing");
    if (min && n < *min)
        throw problem("Input should be greater than or equal to " + std::to_string(*min),
                      "greater_than_equal");
    if (max && n > *max)
        throw problem("Input should be less than or equal to " + std::to_string(*max),
                      "less_than_equal");
    return n;
}

nlohmann::ordered_json simple_ok(const std::string& message, bool ok) {
    return {{"ok", ok}, {"message", message}};
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json stored_time(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    // The stored form "2026-03-01 07:00:00.250000" is rewritten in place; anything else is
    // parsed.
    const std::string& t = *value;
    if (t.size() == 26 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' &&
        t[16] == ':' && t[19] == '.') {
        std::string iso = t.substr(0, 19);
        iso[10] = 'T';
        if (t.compare(20, 6, "000000") != 0) iso += t.substr(19);
        return iso;
    }
    const auto tp = parse_db_timestamp(*value);
    return tp ? nlohmann::ordered_json(iso_format(*tp)) : nlohmann::ordered_json(nullptr);
}

} // namespace backend::web
