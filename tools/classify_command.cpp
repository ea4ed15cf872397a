#include "classify_command.h"

#include "support/text.h"

#include <nlohmann/json.hpp>

#include <istream>
#include <ostream>
#include <stdexcept>

namespace tools {
namespace {

using nlohmann::json;

std::string text_field(const json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end() || it->is_null()) return "";
    if (!it->is_string())
        throw std::invalid_argument(std::string("field '") + name + "' must be a string");
    return it->get<std::string>();
}

} // namespace

backend::EmailToClassify parse_record(const std::string& line) {
    json record;
    try {
        record = json::parse(line);
    } catch (const json::parse_error& e) {
        throw std::invalid_argument(std::string("not valid JSON: ") + e.what());
    }
    if (!record.is_object()) throw std::invalid_argument("not a JSON object");
    backend::EmailToClassify email;
    email.msg_id = text_field(record, "msg_id");
    if (email.msg_id.empty()) throw std::invalid_argument("field 'msg_id' is missing or empty");
    email.sender_name = text_field(record, "sender_name");
    // Sender addresses enter the system in lower case.
    email.sender_email = support::to_lower_ascii(text_field(record, "sender_email"));
    email.subject = text_field(record, "subject");
    email.snippet = text_field(record, "snippet");
    email.body_text = text_field(record, "body_text");
    if (auto it = record.find("existing_label_keys"); it != record.end() && !it->is_null()) {
        if (!it->is_array())
            throw std::invalid_argument("field 'existing_label_keys' must be a list of strings");
        for (const auto& key : *it) {
            if (!key.is_string())
                throw std::invalid_argument(
                    "field 'existing_label_keys' must be a list of strings");
            email.existing_label_keys.insert(key.get<std::string>());
        }
    }
    return email;
}

std::string format_classification(const backend::Classification& c) {
    nlohmann::ordered_json j;
    j["msg_id"] = c.msg_id;
    j["category"] = c.category;
    j["reason"] = c.reason;
    j["classifier_used"] = c.classifier_used;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

ClassifyOutcome run_classify(const backend::Classifier& classifier, size_t batch_size,
                             std::istream& in, std::ostream& out, std::ostream& err) {
    ClassifyOutcome outcome;
    std::vector<backend::EmailToClassify> batch;
    auto flush = [&] {
        if (batch.empty()) return;
        for (const auto& verdict : classifier.classify(batch))
            out << format_classification(verdict) << '\n';
        out.flush();
        batch.clear();
    };
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (support::trim(line).empty()) continue;
        try {
            batch.push_back(parse_record(line));
        } catch (const std::invalid_argument& e) {
            err << "line " << number << ": " << e.what() << '\n';
            ++outcome.malformed_lines;
            continue;
        }
        if (batch.size() >= batch_size) flush();
    }
    flush();
    return outcome;
}

} // namespace tools
