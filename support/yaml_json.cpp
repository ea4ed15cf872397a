#include "support/yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>

namespace support {
namespace {

using ordered_json = nlohmann::ordered_json;

bool is_null_word(const std::string& s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_word(const std::string& s) {
    static const char* yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static const char* no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    for (const char* w : yes)
        if (s == w) return true;
    for (const char* w : no)
        if (s == w) return false;
    return std::nullopt;
}

std::string without_underscores(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

std::optional<ordered_json> number_word(const std::string& s) {
    static const std::regex int_re(R"(^[-+]?(0|[1-9][0-9_]*)$)");
    static const std::regex hex_re(R"(^[-+]?0x[0-9a-fA-F_]+$)");
    static const std::regex float_re(
        R"(^[-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?$|^[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+$)");
    try {
        if (std::regex_match(s, int_re)) return ordered_json(std::stoll(without_underscores(s)));
        if (std::regex_match(s, hex_re))
            return ordered_json(std::stoll(without_underscores(s), nullptr, 16));
        if (s != "." && std::regex_match(s, float_re))
            return ordered_json(std::stod(without_underscores(s)));
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf")
        return ordered_json(std::numeric_limits<double>::infinity());
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF")
        return ordered_json(-std::numeric_limits<double>::infinity());
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return ordered_json(std::nan(""));
    return std::nullopt;
}

ordered_json resolve_plain(const std::string& s) {
    if (is_null_word(s)) return nullptr;
    if (auto b = bool_word(s)) return *b;
    if (auto n = number_word(s)) return *n;
    return s;
}

ordered_json convert(const YAML::Node& node) {
    switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
        return nullptr;
    case YAML::NodeType::Scalar:
        // yaml-cpp tags plain scalars "?" and quoted ones "!".
        if (node.Tag() == "!") return node.Scalar();
        if (node.Tag() == "tag:yaml.org,2002:str" || node.Tag() == "!!str") return node.Scalar();
        return resolve_plain(node.Scalar());
    case YAML::NodeType::Sequence: {
        ordered_json arr = ordered_json::array();
        for (const auto& item : node)
            arr.push_back(convert(item));
        return arr;
    }
    case YAML::NodeType::Map: {
        ordered_json obj = ordered_json::object();
        for (const auto& kv : node) {
            const ordered_json key = convert(kv.first);
            std::string k = key.is_string() ? key.get<std::string>()
                            : key.is_null() ? "null"
                                            : key.dump();
            obj[k] = convert(kv.second);
        }
        return obj;
    }
    }
    return nullptr;
}

void emit(YAML::Emitter& out, const ordered_json& v) {
    switch (v.type()) {
    case ordered_json::value_t::null:
        out << YAML::Null;
        break;
    case ordered_json::value_t::boolean:
        out << (v.get<bool>() ? "true" : "false");
        break;
    case ordered_json::value_t::number_integer:
        out << v.get<long long>();
        break;
    case ordered_json::value_t::number_unsigned:
        out << v.get<unsigned long long>();
        break;
    case ordered_json::value_t::number_float:
        out << v.dump();
        break;
    case ordered_json::value_t::string: {
        const std::string& s = v.get_ref<const std::string&>();
        if (!resolve_plain(s).is_string() || s.empty())
            out << YAML::SingleQuoted << s;
        else
            out << s;
        break;
    }
    case ordered_json::value_t::array:
        if (v.empty()) {
            out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
            break;
        }
        out << YAML::BeginSeq;
        for (const auto& item : v)
            emit(out, item);
        out << YAML::EndSeq;
        break;
    case ordered_json::value_t::object:
        if (v.empty()) {
            out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
            break;
        }
        out << YAML::BeginMap;
        for (const auto& [key, value] : v.items()) {
            out << YAML::Key;
            if (!resolve_plain(key).is_string() || key.empty())
                out << YAML::SingleQuoted << key;
            else
                out << key;
            out << YAML::Value;
            emit(out, value);
        }
        out << YAML::EndMap;
        break;
    default:
        out << YAML::Null;
        break;
    }
}

} // namespace

ordered_json yaml_to_json(const std::string& text) {
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        throw std::runtime_error(e.what());
    }
    return convert(root);
}

std::string json_to_yaml(const ordered_json& doc) {
    YAML::Emitter out;
    out.SetIndent(2);
    out.SetOutputCharset(YAML::EmitNonAscii);
    out << YAML::Block;
    emit(out, doc);
    if (!out.good()) throw std::runtime_error(out.GetLastError());
    std::string text = out.c_str();
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
}

} // namespace support
