#pragma once
// URL and header-value pieces every HTTP speaker of the tree shares: the product's server and
// client, and the Gmail emulator.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// "%2F" and (with `plus_as_space`) "+" decoded; a malformed escape is kept as it is.
std::string percent_decode(std::string_view text, bool plus_as_space);
// Everything but letters, digits and "-_.~" escaped.
std::string url_encode(std::string_view text);
// "a=1&b=x%20y&a" as decoded pairs in order, repeated names kept, "" for a missing value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw);
// The media type of a Content-Type value, lower-cased and without parameters:
// "Application/JSON; charset=utf-8" is "application/json", "text/plain; x=application/json"
// is "text/plain".
std::string media_type_of(std::string_view content_type);
// ASCII case-insensitive equality (header names).
bool iequals(std::string_view a, std::string_view b);

} // namespace support
