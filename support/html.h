#pragma once
// HTML text helpers: escaping for output and character-reference decoding for input.
#include <string>
#include <string_view>

namespace support {

// Escapes &, <, > and, with `quote`, " and ' (as &quot; and &#x27;).
std::string html_escape(std::string_view text, bool quote = true);

// Decodes every HTML5 named character reference and decimal and hexadecimal numeric
// references the way browsers do (legacy names without ";", Windows-1252 fix-ups for
// 0x80–0x9F, U+FFFD for impossible code points).
std::string html_unescape(std::string_view text);

} // namespace support
