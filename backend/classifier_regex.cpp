#include "classifier_regex.h"

#include "support/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

using namespace support;

namespace backend {
namespace {

pcre2_code* as_code(void* p) {
    return static_cast<pcre2_code*>(p);
}

// One match block per thread, reused by every search: a match needs no allocation.
pcre2_match_data* thread_match_data() {
    struct Holder {
        pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
        ~Holder() { pcre2_match_data_free(data); }
    };
    thread_local Holder holder;
    return holder.data;
}

bool ascii_block(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return !(word & 0x8080808080808080ull);
}

// Length of the valid multi-byte sequence at s[i] (lead byte 0x80 or more), or 0.
size_t sequence_length(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    if (c >= 0xc2 && c <= 0xdf)
        len = 2;
    else if (c >= 0xe0 && c <= 0xef)
        len = 3;
    else if (c >= 0xf0 && c <= 0xf4)
        len = 4;
    else
        return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) ||
        (c == 0xf4 && c1 > 0x8f))
        return 0; // overlong, surrogate or beyond U+10FFFF
    return len;
}

} // namespace

CompiledRegex::CompiledRegex(std::string_view pattern, bool caseless, bool anchored)
    : code_(nullptr) {
    uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (caseless) options |= PCRE2_CASELESS;
    if (anchored) options |= PCRE2_ANCHORED;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::invalid_argument("regular expression does not compile at offset " +
                                    std::to_string(offset) + ": " +
                                    reinterpret_cast<const char*>(message));
    }
    // Without JIT support the interpreter still gives the same answers, only slower.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    code_ = code;
}

CompiledRegex::~CompiledRegex() {
    pcre2_code_free(as_code(code_));
}

bool CompiledRegex::search(std::string_view subject, size_t start_offset) const {
    pcre2_match_data* md = thread_match_data();
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = pcre2_jit_match(as_code(code_), s, subject.size(), start_offset, 0, md, nullptr);
    if (rc == PCRE2_ERROR_JIT_BADOPTION) // not JIT-compiled on this platform
        rc = pcre2_match(as_code(code_), s, subject.size(), start_offset, PCRE2_NO_UTF_CHECK, md,
                         nullptr);
    // 0 means a match whose groups did not fit the one-pair block: still a match.
    return rc >= 0;
}

std::string CompiledRegex::replace_all(std::string_view subject,
                                       std::string_view replacement) const {
    std::string storage;
    subject = valid_utf8_view(subject, storage);
    const uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    std::string out(subject.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE out_len = out.size();
        const int rc = pcre2_substitute(
            as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
            options, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
            replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
        if (rc >= 0) {
            out.resize(out_len);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY)
            throw std::runtime_error("regular expression substitution failed");
        out.assign(out_len, '\0'); // out_len now holds the size needed
    }
    throw std::runtime_error("regular expression substitution failed");
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (i + 8 <= text.size() && ascii_block(text.data() + i)) {
            i += 8;
        } else if (!(static_cast<unsigned char>(text[i]) & 0x80)) {
            ++i;
        } else {
            const size_t len = sequence_length(text, i);
            if (!len) return false;
            i += len;
        }
    }
    return true;
}

std::string_view valid_utf8_view(std::string_view text, std::string& storage) {
    if (is_valid_utf8(text)) return text;
    storage = utf8_sanitize(text);
    return storage;
}

std::string_view utf8_prefix_view(std::string_view text, size_t n, std::string& storage,
                                  bool& valid) {
    size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        if (i + 8 <= text.size() && count + 8 <= n && ascii_block(text.data() + i)) {
            i += 8;
            count += 8;
        } else if (!(static_cast<unsigned char>(text[i]) & 0x80)) {
            ++i;
            ++count;
        } else {
            const size_t len = sequence_length(text, i);
            if (!len) { // invalid: count as the general helper does
                valid = false;
                storage = utf8_prefix(text, n);
                return storage;
            }
            i += len;
            ++count;
        }
    }
    valid = true;
    return text.substr(0, i);
}

} // namespace backend
