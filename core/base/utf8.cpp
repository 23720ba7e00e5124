/*
 * Decodes, encodes and case-maps UTF-8 text. The Unicode case functions walk the text with
 * decode_utf8, map code points beyond ASCII through one locale created on first use, and write
 * them back with append_utf8; without that locale such characters keep their case, except U+0130
 * in lower_text. The ASCII functions work on single bytes and use neither the decoder nor the
 * locale.
 */
#include "core/base/utf8.h"

#include <clocale>
#include <cwctype>

namespace veyra {

// pos must be below text.size(), as the lead byte is read unchecked. For C3 A9 the length is 2 and
// cp becomes (0x03 << 6) | 0x29 = 0xE9.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length;
    char32_t cp;
    // The smallest code point that needs this length: C0 80 decodes to 0, which is below 0x80, and
    // is refused as overlong.
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return kReplacementCharacter;
    }
    // Tested before the loop so that the loop cannot read past the end.
    if (pos + length > text.size()) {
        ++pos;
        return kReplacementCharacter;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return kReplacementCharacter;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacementCharacter;
    }
    pos += length;
    return cp;
}

// Expects a valid code point, since nothing is checked. U+20AC takes the three-byte branch and
// gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    // Only the advance of pos matters; the bytes are copied unchanged, and a malformed byte counts
    // as one code point.
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) decode_utf8(text, pos);
    return std::string(text.substr(0, pos));
}

namespace {

locale_t utf8_ctype_locale() {
    // Created once and kept for the life of the process; newlocale returns null when the system
    // lacks C.UTF-8, which the callers test for.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::string lower_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = utf8_ctype_locale();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        const char32_t cp = decode_utf8(text, pos);
        // A genuine U+FFFD in the input occupies three bytes, while a decoding failure consumes
        // just one, which tells the two apart.
        if (cp == kReplacementCharacter && !(pos - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
            out.append(text.substr(start, pos - start));  // keep bytes that are not UTF-8 as they are
            continue;
        }
        if (cp == 0x130) {  // capital I with dot above lowers to two characters
            out += 'i';
            append_utf8(out, 0x307);
            continue;
        }
        char32_t lowered = cp;
        if (locale != static_cast<locale_t>(nullptr))
            lowered = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
        append_utf8(out, lowered);
    }
    return out;
}

std::string upper_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = utf8_ctype_locale();
    for (std::size_t pos = 0; pos < text.size();) {
        // Unlike in lower_text, a malformed byte is not kept: it decodes to U+FFFD and is written
        // as that character's three bytes.
        const char32_t cp = decode_utf8(text, pos);
        if (cp < 0x80)
            out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp);
        else if (locale != static_cast<locale_t>(nullptr))
            append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale)));
        else
            append_utf8(out, cp);
    }
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // The bytes of multi-byte sequences lie outside A to Z whether char is signed or not, so UTF-8
    // text stays intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The result views the caller's characters and must not outlive them.
std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kAsciiWhiteSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kAsciiWhiteSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kAsciiWhiteSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace veyra
