#pragma once
// Reading and writing RFC 822 / MIME messages the way Gmail stores them: a message is kept as
// its raw bytes and every view of it (payload tree, snippet, search text) is derived from them.
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct MimeHeader {
    std::string name;  // as written in the message
    std::string value; // unfolded, encoded words decoded to UTF-8
};

struct MimePart {
    std::vector<MimeHeader> headers;
    std::string mime_type = "text/plain"; // lower case, without parameters
    std::string filename;
    std::string body; // leaf content after the transfer encoding is undone, text as UTF-8
    std::vector<MimePart> parts;

    // The first header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
    bool is_multipart() const { return mime_type.rfind("multipart/", 0) == 0; }
};

// Parses a whole message. Never throws: malformed input yields the best reading it allows, and
// every header value and text body comes out as well-formed UTF-8. Raw 8-bit header values are
// read as UTF-8 (RFC 6532) when they are well-formed UTF-8, else as ISO-8859-1; RFC 2047
// encoded words are decoded in either case.
MimePart parse_mime(std::string_view raw);

// The first non-empty part of that type, searched depth-first in order ("" when none).
std::string find_text_part(const MimePart& part, std::string_view mime_type);

// Collapses every run of whitespace into one space and trims the ends.
std::string collapse_whitespace(std::string_view text);

// RFC 2047 encoded word (UTF-8, base64) when the value is not pure ASCII; else the value.
std::string encode_header_value(std::string_view value);
std::string decode_encoded_words(std::string_view value);

// The address part of an address header ("Name <a@b>" gives "a@b"), lower case.
std::string address_of(std::string_view header_value);
// Every address in an address-list header, lower case.
std::vector<std::string> addresses_of(std::string_view header_value);

} // namespace sandbox
