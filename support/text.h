#pragma once
// UTF-8 text helpers. Lengths the product counts in characters are Unicode code points.
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Code points in valid UTF-8 (an invalid byte counts as one).
size_t utf8_length(std::string_view s);
// The first `n` code points.
std::string utf8_prefix(std::string_view s, size_t n);
// Replaces every invalid sequence with U+FFFD.
std::string utf8_sanitize(std::string_view s);
bool utf8_valid(std::string_view s);
// Decodes into code points (invalid bytes become U+FFFD).
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(char32_t cp);
std::string utf8_encode(const std::u32string& s);

std::string to_lower_ascii(std::string s);
std::string trim(std::string_view s);

// A text value in quotes as log lines and error messages show it: 'abc', or "it's" when the
// text holds a single quote and no double quote; backslashes and control characters escaped.
std::string quote(std::string_view text);

} // namespace support
