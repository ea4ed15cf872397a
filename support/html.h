#pragma once
// HTML text helpers: escaping for output, character-reference decoding for input, and the text
// a reader sees in a document.
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// Escapes &, <, > and, with `quote`, " and ' (as &quot; and &#x27;).
std::string html_escape(std::string_view text, bool quote = true);

// Decodes every HTML5 named character reference and decimal and hexadecimal numeric
// references the way browsers do (legacy names without ";", Windows-1252 fix-ups for
// 0x80–0x9F, U+FFFD for impossible code points).
std::string html_unescape(std::string_view text);
// Decodes the one reference that starts at text[i] (an "&") the same way, appending it to `out`;
// returns its length, or 0 when no reference starts there.
size_t html_decode_reference(std::string_view text, size_t i, std::string& out);

// How much of a document html_to_text reads; the rest is ignored. Newsletters with inline styles
// reach a few hundred KiB, bodies with images inlined as data: URLs a few MiB.
inline constexpr size_t HTML_TEXT_MAX_BYTES = 4 * 1024 * 1024;
// The text ends at an element that would make more than HTML_TEXT_MAX_DEPTH elements open at once,
// and at a tag with more than HTML_TEXT_MAX_ATTRIBUTES attributes (or up to half as many: the check
// is on the parser's table of them, which doubles as it grows). No real mail comes near either;
// the parser's work on each tag grows with both.
inline constexpr int HTML_TEXT_MAX_DEPTH = 512;
inline constexpr int HTML_TEXT_MAX_ATTRIBUTES = 1024;

// The text a reader sees in an HTML document with scripts off, read by libxml2's HTML parser
// with character references decoded by HTML5's rules:
// - block elements, table rows and <br> end a line; paragraphs, headings, block quotes and <pre>
//   stand apart by a blank line; a list item begins with "- ", or its number and ". " in an
//   ordered list, indented by two spaces for each list it is nested in (at most three); the
//   cells of a table row are separated by a tab;
// - whitespace collapses as a browser collapses it, except in <pre>, <textarea> and their kin;
//   a no-break space counts as a space;
// - script, style, template, head (with the title), iframe, noembed and noframes show nothing,
//   and neither does an element with the `hidden` attribute or an inline `display: none` or
//   `visibility: hidden` (or `collapse`) style; comments, conditional ones included, neither;
// - each line loses its trailing whitespace, each run of blank lines becomes one empty line, and
//   the whole is trimmed. Empty input gives "".
// Time and memory are linear in the input, within the limits above. The result is valid UTF-8
// (invalid input bytes become U+FFFD), at most a few times longer than the input.
std::string html_to_text(std::string_view html);

} // namespace support
