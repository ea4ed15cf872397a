#pragma once
// YAML documents as JSON values: plain scalars resolve to null, booleans and numbers the way
// YAML 1.1 loaders read them; quoted scalars stay text. Writing keeps key order and UTF-8 and
// quotes any text that would otherwise read back as another type.
#include <nlohmann/json.hpp>

#include <string>

namespace support {

// Throws std::runtime_error with the parser's message on malformed YAML.
// An empty document is null.
nlohmann::ordered_json yaml_to_json(const std::string& text);

// Block-style YAML text of a document (ends with a newline).
std::string json_to_yaml(const nlohmann::ordered_json& doc);

} // namespace support
