#include "core/analysis/wildcard.h"

#include "core/base/utf8.h"

namespace veyra {

namespace {

inline char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
        ++pos;
        return byte;
    }
    return decode_utf8(text, pos);
}

// Whether c belongs to the set written between pattern[open] ('[') and pattern[close] (']').
bool set_contains(std::string_view pattern, std::size_t open, std::size_t close, char32_t c) {
    std::size_t pos = open + 1;
    const bool negated = pattern[pos] == '!';
    if (negated) ++pos;
    bool found = false;
    while (pos < close && !found) {
        const char32_t low = next_code_point(pattern, pos);
        char32_t high = low;
        // A hyphen makes a range only with a character on each side; first or last it is itself.
        if (pos + 1 < close && pattern[pos] == '-') {
            ++pos;
            high = next_code_point(pattern, pos);
        }
        found = low <= c && c <= high;
    }
    return found != negated;
}

}  // namespace

std::size_t wildcard_set_end(std::string_view pattern, std::size_t open) {
    std::size_t pos = open + 1;
    if (pos < pattern.size() && pattern[pos] == '!') ++pos;
    if (pos < pattern.size() && pattern[pos] == ']') ++pos;
    return pattern.find(']', pos);
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    constexpr std::size_t none = std::string_view::npos;
    std::size_t p = 0;
    std::size_t n = 0;
    // Every token but `*` takes exactly one character, so retrying from the latest star alone is
    // exact: an earlier star could only give up characters the latest one can also take.
    std::size_t star_p = none;
    std::size_t star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            const char token = pattern[p];
            if (token == '*') {
                star_p = ++p;
                star_n = n;
                continue;
            }
            std::size_t after_n = n;
            const char32_t c = next_code_point(name, after_n);
            bool matched = false;
            std::size_t after_p = p;
            if (token == '?') {
                matched = true;
                after_p = p + 1;
            } else if (const std::size_t close = token == '[' ? wildcard_set_end(pattern, p) : none; close != none) {
                matched = set_contains(pattern, p, close, c);
                after_p = close + 1;
            } else {
                matched = next_code_point(pattern, after_p) == c;
            }
            if (matched) {
                p = after_p;
                n = after_n;
                continue;
            }
        }
        if (star_p == none) return false;
        next_code_point(name, star_n);
        n = star_n;
        p = star_p;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace veyra
