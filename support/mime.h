#pragma once
// Outgoing MIME messages: multipart/alternative with text parts, headers in the order given,
// non-ASCII header text as RFC 2047 encoded words, and Gmail's base64url "raw" form.
#include <string>
#include <utility>
#include <vector>

namespace support {

struct TextPart {
    std::string subtype; // "plain" or "html"
    std::string text;    // UTF-8
};

using MimeHeaders = std::vector<std::pair<std::string, std::string>>;

// The message bytes (CRLF line ends). Headers come after Content-Type and MIME-Version, in
// the given order; line breaks inside values are replaced by spaces so a value can never
// start a header of its own. Address headers (to, from, cc, bcc, reply-to) encode only the
// display names. Each part is us-ascii 7bit when pure ASCII, else utf-8 base64.
std::string build_alternative_message(const MimeHeaders& headers,
                                      const std::vector<TextPart>& parts);

// An unstructured header value, with encoded words where it holds non-ASCII text, folded.
std::string encode_header_value(const std::string& name, const std::string& value);

// Gmail's "raw": base64url with padding.
std::string encode_raw(const std::string& message_bytes);

} // namespace support
