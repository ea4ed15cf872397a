#include "support/html.h"

#include "support/text.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace support {
namespace {

bool ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool starts_with_ci(std::string_view s, size_t pos, std::string_view word) {
    if (pos + word.size() > s.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
    return true;
}

bool at(std::string_view s, size_t pos, std::string_view word) {
    return pos <= s.size() && s.substr(pos).starts_with(word);
}

// Where the bogus comment that starts at s[i] (a "<") ends, or 0. HTML5 reads "<!" that opens
// neither a comment nor a doctype, "<?" not followed by a letter and "</" not followed by one as
// a comment up to the next ">"; libxml2 would show them as text, and Word's mail is full of
// "<![if !supportLists]>" and "<![endif]>". "<!-->" and "<!--->" are empty comments in HTML5,
// where libxml2 would read on to the next "-->". A span that holds a "<" or a quote is left
// alone: in a script or an attribute value removing it could change what follows.
size_t bogus_comment_end(std::string_view s, size_t i) {
    if (i + 2 >= s.size()) return 0;
    const char kind = s[i + 1];
    if (kind == '!') {
        if (at(s, i + 2, "--")) {
            if (at(s, i + 4, ">")) return i + 5;
            if (at(s, i + 4, "->")) return i + 6;
            return 0;
        }
        if (starts_with_ci(s, i + 2, "doctype")) return 0;
    } else if (kind != '?' && kind != '/') {
        return 0;
    } else if (ascii_alpha(s[i + 2])) {
        return 0;
    }
    for (size_t j = i + 2; j < s.size(); ++j) {
        if (s[j] == '>') return j + 1;
        if (s[j] == '<' || s[j] == '"' || s[j] == '\'') return 0;
    }
    return 0;
}

// A comment goes to the parser as it is (without NUL): the "-->" that closes it must stay where
// the parser looks for it, so nothing inside, such as the "<![endif]-->" of Outlook's
// conditional comments, is rewritten.
size_t copy_comment(std::string_view s, size_t i, std::string& out) {
    const size_t close = s.find("-->", i + 4);
    const size_t end = close == std::string_view::npos ? s.size() : close + 3;
    for (size_t j = i; j < end; ++j)
        if (s[j] != '\0') out += s[j];
    return end;
}

// The document as libxml2's HTML parser must see it to read it as a browser does. Its lexer
// predates HTML5: it knows only HTML 4's named references, switches to Latin-1 at the first
// invalid UTF-8 byte and shows bogus comments as text. So the parser gets valid UTF-8 without NUL
// and without bogus comments, and with every character reference outside comments decoded by
// HTML5's rules: non-ASCII characters as themselves, ASCII ones as numeric references, which can
// never become markup ("<&#115;cript>" is text, not a script). An "&" that starts no reference
// becomes "&#38;". The "<body>" in front keeps the parser from wrapping text outside any element
// in paragraphs of its own.
std::string prepare_for_parser(std::string_view html) {
    size_t cut = std::min(html.size(), HTML_TEXT_MAX_BYTES);
    // Back to the start of a UTF-8 sequence cut in two.
    for (int k = 0; k < 3 && cut > 0 && cut < html.size() &&
                    (static_cast<unsigned char>(html[cut]) & 0xC0) == 0x80;
         ++k)
        --cut;
    const std::string clean = utf8_sanitize(html.substr(0, cut));
    std::string_view s = clean;
    if (s.rfind("\xef\xbb\xbf", 0) == 0) s.remove_prefix(3);

    std::string out = "<body>";
    out.reserve(s.size() + 64);
    std::string value;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '&') {
            value.clear();
            const size_t length = html_decode_reference(s, i, value);
            if (length == 0) {
                out += "&#38;";
                ++i;
                continue;
            }
            for (char v : value) {
                const auto u = static_cast<unsigned char>(v);
                if (u >= 0x80)
                    out += v;
                else
                    out += "&#" + std::to_string(u) + ";";
            }
            i += length;
        } else if (c == '<') {
            if (const size_t end = bogus_comment_end(s, i); end > 0) {
                i = end;
            } else if (at(s, i, "<!--")) {
                i = copy_comment(s, i, out);
            } else {
                out += c;
                ++i;
            }
        } else {
            if (c != '\0') out += c;
            ++i;
        }
    }
    return out;
}

bool html_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool nbsp_at(std::string_view s, size_t i) {
    return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
           static_cast<unsigned char>(s[i + 1]) == 0xA0;
}

// Text laid out as a browser's text view does: whitespace collapses, block edges ask for line
// breaks (the largest request between two pieces of text wins), and what stands at the start of
// a line (bullets) or between cells (tabs) is written only when text follows.
class TextBuilder {
  public:
    void text(std::string_view s) {
        for (size_t i = 0; i < s.size();) {
            if (html_space(static_cast<unsigned char>(s[i])) || nbsp_at(s, i)) {
                i += nbsp_at(s, i) ? 2 : 1;
                pending_space_ = true;
                continue;
            }
            size_t j = i;
            while (j < s.size() && !html_space(static_cast<unsigned char>(s[j])) && !nbsp_at(s, j))
                ++j;
            before_text();
            out_.append(s, i, j - i);
            line_empty_ = false;
            i = j;
        }
    }

    // Text of <pre> and its kin, kept as it is; a no-break space becomes a space.
    void preformatted(std::string_view s) {
        for (size_t i = 0; i < s.size(); ++i) {
            before_text();
            if (nbsp_at(s, i)) {
                out_ += ' ';
                ++i;
            } else {
                out_ += s[i];
            }
            line_empty_ = s[i] == '\n';
        }
    }

    // At least `n` line breaks before the next text: 1 at a block's edge, 2 at a paragraph's.
    void break_lines(int n) {
        pending_breaks_ = std::max(pending_breaks_, n);
        pending_space_ = pending_tab_ = false;
    }

    // <br> ends the line, or adds an empty line when nothing stands on the current one.
    void line_break() {
        if (line_empty_ || pending_breaks_ > 0)
            ++pending_breaks_;
        else
            pending_breaks_ = 1;
        pending_space_ = pending_tab_ = false;
    }

    void next_cell() { pending_tab_ = true; }
    void bullet(std::string prefix) { bullet_ = std::move(prefix); }
    std::string take() { return std::move(out_); }

  private:
    void before_text() {
        if (pending_breaks_ > 0) {
            if (!out_.empty()) out_.append(static_cast<size_t>(pending_breaks_), '\n');
            pending_breaks_ = 0;
            line_empty_ = true;
        }
        if (!bullet_.empty()) {
            out_ += bullet_;
            bullet_.clear();
        } else if (!line_empty_ && pending_tab_) {
            out_ += '\t';
        } else if (!line_empty_ && pending_space_) {
            out_ += ' ';
        }
        pending_space_ = pending_tab_ = false;
    }

    std::string out_;
    std::string bullet_;
    int pending_breaks_ = 0;
    bool pending_space_ = false;
    bool pending_tab_ = false;
    bool line_empty_ = true;
};

enum class Role : unsigned char {
    Inline,
    Block,
    Paragraph,
    Row,
    Cell,
    LineBreak,
    Item,
    List,
    NumberedList,
    Dropped,
};

struct ElementStyle {
    Role role = Role::Inline;
    bool preformatted = false;
};

ElementStyle style_of(std::string_view name) {
    static const std::unordered_map<std::string_view, ElementStyle> styles = {
        // Never shown, or shown only by readers that cannot show something else.
        {"head", {Role::Dropped}},
        {"iframe", {Role::Dropped}},
        {"noembed", {Role::Dropped}},
        {"noframes", {Role::Dropped}},
        {"script", {Role::Dropped}},
        {"style", {Role::Dropped}},
        {"template", {Role::Dropped}},
        {"title", {Role::Dropped}},
        // Set apart by a blank line, as their margins do on screen.
        {"blockquote", {Role::Paragraph}},
        {"dl", {Role::Paragraph}},
        {"figure", {Role::Paragraph}},
        {"h1", {Role::Paragraph}},
        {"h2", {Role::Paragraph}},
        {"h3", {Role::Paragraph}},
        {"h4", {Role::Paragraph}},
        {"h5", {Role::Paragraph}},
        {"h6", {Role::Paragraph}},
        {"listing", {Role::Paragraph, true}},
        {"p", {Role::Paragraph}},
        {"plaintext", {Role::Paragraph, true}},
        {"pre", {Role::Paragraph, true}},
        {"xmp", {Role::Paragraph, true}},
        {"address", {Role::Block}},
        {"article", {Role::Block}},
        {"aside", {Role::Block}},
        {"body", {Role::Block}},
        {"caption", {Role::Block}},
        {"center", {Role::Block}},
        {"dd", {Role::Block}},
        {"details", {Role::Block}},
        {"dialog", {Role::Block}},
        {"div", {Role::Block}},
        {"dt", {Role::Block}},
        {"fieldset", {Role::Block}},
        {"figcaption", {Role::Block}},
        {"footer", {Role::Block}},
        {"form", {Role::Block}},
        {"header", {Role::Block}},
        {"hgroup", {Role::Block}},
        {"hr", {Role::Block}},
        {"html", {Role::Block}},
        {"legend", {Role::Block}},
        {"main", {Role::Block}},
        {"nav", {Role::Block}},
        {"section", {Role::Block}},
        {"summary", {Role::Block}},
        {"table", {Role::Block}},
        {"tr", {Role::Row}},
        {"td", {Role::Cell}},
        {"th", {Role::Cell}},
        {"br", {Role::LineBreak}},
        {"li", {Role::Item}},
        {"dir", {Role::List}},
        {"menu", {Role::List}},
        {"ul", {Role::List}},
        {"ol", {Role::NumberedList}},
        {"textarea", {Role::Inline, true}},
    };
    const auto it = styles.find(name);
    return it == styles.end() ? ElementStyle{} : it->second;
}

std::string lower_trimmed(std::string_view s) {
    return to_lower_ascii(trim(s));
}

// Whether an inline style takes the element off the screen (the last declaration of a property
// counts). Only display: none and visibility: hidden: other tricks (a zero height, a white
// colour) also serve layouts whose text is meant to be read.
bool hidden_by_style(std::string_view style) {
    bool hidden = false;
    bool invisible = false;
    size_t start = 0;
    while (start <= style.size()) {
        const size_t end = std::min(style.find(';', start), style.size());
        const std::string_view declaration = style.substr(start, end - start);
        start = end + 1;
        const size_t colon = declaration.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string property = lower_trimmed(declaration.substr(0, colon));
        std::string value = lower_trimmed(declaration.substr(colon + 1));
        const size_t important = value.find("!important");
        if (important != std::string::npos) value = trim(value.substr(0, important));
        if (property == "display") hidden = value == "none";
        if (property == "visibility") invisible = value == "hidden" || value == "collapse";
    }
    return hidden || invisible;
}

bool hidden_by_attributes(const xmlChar** attributes) {
    if (attributes == nullptr) return false;
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        const std::string_view name = reinterpret_cast<const char*>(attributes[i]);
        if (name == "hidden") return true;
        if (name == "style" && attributes[i + 1] != nullptr &&
            hidden_by_style(reinterpret_cast<const char*>(attributes[i + 1])))
            return true;
    }
    return false;
}

// Indentation of list items stops growing here, so that nesting cannot multiply the text.
constexpr int MAX_LIST_INDENT = 3;

// What the parser reports, turned into text. Elements close in the reverse order of their opening
// (at the end of the input the last ends may not come, which changes nothing).
class Renderer {
  public:
    void start(std::string_view name, const xmlChar** attributes) {
        const ElementStyle style = style_of(name);
        Open e = open_.empty() ? Open{} : open_.back();
        e.role = style.role;
        e.count = 0;
        skip_newline_ = false;
        if (!e.hidden) e.hidden = style.role == Role::Dropped || hidden_by_attributes(attributes);
        if (e.hidden) {
            open_.push_back(e);
            return;
        }
        if (style.preformatted) {
            e.preformatted = true;
            // As in a browser, a newline right after <pre> is not part of the text.
            skip_newline_ = true;
        }
        switch (style.role) {
        case Role::Block:
            out_.break_lines(1);
            break;
        case Role::Paragraph:
            out_.break_lines(2);
            break;
        case Role::Row:
            out_.break_lines(1);
            e.row = static_cast<int>(open_.size());
            break;
        case Role::Cell:
            if (e.row >= 0 && open_[static_cast<size_t>(e.row)].count++ > 0) out_.next_cell();
            break;
        case Role::LineBreak:
            out_.line_break();
            break;
        case Role::Item:
            out_.break_lines(1);
            out_.bullet(bullet_for(e));
            break;
        case Role::List:
        case Role::NumberedList:
            out_.break_lines(1);
            ++e.lists;
            e.list = static_cast<int>(open_.size());
            break;
        default:
            break;
        }
        open_.push_back(e);
    }

    void end() {
        if (open_.empty()) return;
        const Open e = open_.back();
        open_.pop_back();
        skip_newline_ = false;
        if (e.hidden) return;
        switch (e.role) {
        case Role::Block:
        case Role::Row:
        case Role::Item:
        case Role::List:
        case Role::NumberedList:
            out_.break_lines(1);
            break;
        case Role::Paragraph:
            out_.break_lines(2);
            break;
        default:
            break;
        }
    }

    void text(std::string_view s) {
        if (!open_.empty() && open_.back().hidden) return;
        if (skip_newline_ && !s.empty() && s.front() == '\n') s.remove_prefix(1);
        skip_newline_ = false;
        if (!open_.empty() && open_.back().preformatted)
            out_.preformatted(s);
        else
            out_.text(s);
    }

    std::string take() { return out_.take(); }

  private:
    struct Open {
        Role role = Role::Inline;
        bool hidden = false;
        bool preformatted = false;
        int lists = 0; // lists around this element, itself included
        int list = -1; // where in the stack the innermost of them is
        int row = -1;  // where the innermost table row is
        int count = 0; // items of a numbered list, cells of a row
    };

    std::string bullet_for(const Open& item) {
        std::string prefix(static_cast<size_t>(2 * std::clamp(item.lists - 1, 0, MAX_LIST_INDENT)),
                           ' ');
        if (item.list >= 0 && open_[static_cast<size_t>(item.list)].role == Role::NumberedList)
            return prefix + std::to_string(++open_[static_cast<size_t>(item.list)].count) + ". ";
        return prefix + "- ";
    }

    TextBuilder out_;
    std::vector<Open> open_;
    bool skip_newline_ = false;
};

// RECOVER ends a script only at its own end tag, not at the first "</" followed by a letter;
// NOIMPLIED adds no html element around the "<body>" given; IGNORE_ENC keeps the input UTF-8
// whatever a <meta> declares.
constexpr int PARSE_OPTIONS = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                              HTML_PARSE_NONET | HTML_PARSE_NOIMPLIED | HTML_PARSE_IGNORE_ENC;

// One conversion: the prepared document, how much of it the parser has read, and the renderer.
struct Conversion {
    std::string_view document;
    size_t read = 0;
    xmlParserCtxtPtr parser = nullptr;
    Renderer renderer;
};

Conversion& conversion_of(void* parser) {
    return *static_cast<Conversion*>(static_cast<xmlParserCtxtPtr>(parser)->_private);
}

void on_start_element(void* parser, const xmlChar* name, const xmlChar** attributes) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(parser);
    // The parser's work on each tag grows with the elements open (it searches them for the ones
    // a tag closes), so the text ends where nesting no real mail needs begins.
    if (ctxt->nameNr > HTML_TEXT_MAX_DEPTH) {
        xmlStopParser(ctxt);
        return;
    }
    conversion_of(parser).renderer.start(reinterpret_cast<const char*>(name), attributes);
}

void on_end_element(void* parser, const xmlChar*) {
    conversion_of(parser).renderer.end();
}

void on_characters(void* parser, const xmlChar* text, int length) {
    conversion_of(parser).renderer.text(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length)));
}

// The parser's input, handed over in small pieces so that it asks again often. The parser checks
// each attribute of a tag against all the earlier ones, and its table of them (two slots per
// attribute, doubled whenever full) grows while a tag is read: once it holds more than the limit,
// the input ends there.
int read_document(void* context, char* buffer, int length) {
    constexpr size_t PIECE = 4096;
    auto& c = *static_cast<Conversion*>(context);
    if (c.parser->maxatts > 2 * HTML_TEXT_MAX_ATTRIBUTES) return 0;
    const size_t n =
        std::min({static_cast<size_t>(std::max(length, 0)), c.document.size() - c.read, PIECE});
    std::memcpy(buffer, c.document.data() + c.read, n);
    c.read += n;
    return static_cast<int>(n);
}

// Each line without trailing whitespace, one empty line for each run of blank ones, the whole
// trimmed. Lines end where Python's str.splitlines ends them.
std::string tidy_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool previous_blank = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        size_t next = text.size();
        while (end < text.size()) {
            const auto c = static_cast<unsigned char>(text[end]);
            if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
                next = end + 1;
                break;
            }
            if (c == '\r') {
                next = (end + 1 < text.size() && text[end + 1] == '\n') ? end + 2 : end + 1;
                break;
            }
            if (c == 0xc2 && end + 1 < text.size() &&
                static_cast<unsigned char>(text[end + 1]) == 0x85) {
                next = end + 2;
                break;
            }
            if (c == 0xe2 && end + 2 < text.size() &&
                static_cast<unsigned char>(text[end + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[end + 2]) == 0xa8 ||
                 static_cast<unsigned char>(text[end + 2]) == 0xa9)) {
                next = end + 3;
                break;
            }
            ++end;
        }
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.remove_suffix(1);
        const bool blank = line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
        if (!blank) {
            if (!out.empty()) out += previous_blank ? "\n\n" : "\n";
            out += line;
        }
        previous_blank = blank && !out.empty();
        start = next;
    }
    return out;
}

} // namespace

std::string html_to_text(std::string_view html) {
    if (html.empty()) return "";
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });

    const std::string document = prepare_for_parser(html);
    Conversion conversion;
    conversion.document = document;
    htmlParserCtxtPtr parser = htmlNewParserCtxt();
    if (parser == nullptr) throw std::bad_alloc();
    conversion.parser = parser;
    htmlSAXHandler handler{};
    handler.startElement = on_start_element;
    handler.endElement = on_end_element;
    handler.characters = on_characters;
    handler.ignorableWhitespace = on_characters;
    // Script and style content comes as CDATA blocks, which no handler takes.
    *parser->sax = handler;
    parser->_private = &conversion;
    // The handlers build no tree, so there is normally no document to free.
    if (htmlDocPtr doc = htmlCtxtReadIO(parser, read_document, nullptr, &conversion, nullptr,
                                        "UTF-8", PARSE_OPTIONS))
        xmlFreeDoc(doc);
    htmlFreeParserCtxt(parser);
    return trim(tidy_lines(conversion.renderer.take()));
}

} // namespace support
