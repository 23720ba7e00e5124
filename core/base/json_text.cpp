#include "core/base/json_text.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "core/base/utf8.h"

namespace veyra {
namespace {

void append_escaped_code_point(std::string& out, char32_t cp) {
    if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        fmt::format_to(std::back_inserter(out), "\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                       static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
    }
}

void append_scalar(std::string& out, const Json& value) {
    if (value.is_string())
        append_json_string(out, value.get_ref<const std::string&>());
    else
        out += value.dump();  // null, booleans and numbers have one spelling
}

// Objects and arrays as both one-line spellings write them: `separator` between members and elements,
// `colon` after names, every string (names too) by `quote`, other scalars as dump() spells them.
template <typename Quote>
void append_one_line(std::string& out, const Json& value, std::string_view separator, std::string_view colon,
                     const Quote& quote) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += separator;
            first = false;
            quote(out, key);
            out += colon;
            append_one_line(out, member, separator, colon, quote);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += separator;
            first = false;
            append_one_line(out, element, separator, colon, quote);
        }
        out += ']';
    } else if (value.is_string()) {
        quote(out, value.get_ref<const std::string&>());
    } else {
        out += value.dump();  // null, booleans and numbers have one spelling
    }
}

// The escapes both string writers spell alike; false for any other byte.
bool append_short_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return true;
        case '\\':
            out += "\\\\";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        case '\b':
            out += "\\b";
            return true;
        case '\f':
            out += "\\f";
            return true;
        default:
            return false;
    }
}

void append_dense_string(std::string& out, const std::string& text) {
    // Which bytes end a run that goes out as it is: the ones dump() escapes, and non-ASCII.
    static constexpr auto kSpecial = [] {
        std::array<bool, 256> special{};
        for (std::size_t c = 0; c < 256; ++c) special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
        return special;
    }();
    const std::size_t start = out.size();
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t run = pos;
        while (run < text.size() && !kSpecial[static_cast<unsigned char>(text[run])]) ++run;
        out.append(text, pos, run - pos);
        if (run == text.size()) break;
        const auto c = static_cast<unsigned char>(text[run]);
        if (c >= 0x80) {
            // dump() alone decides what non-ASCII text becomes, refusal of invalid UTF-8 included.
            out.resize(start);
            out += Json(text).dump();
            return;
        }
        pos = run + 1;
        if (!append_short_escape(out, c))
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    }
    out += '"';
}

void append_indented(std::string& out, const Json& value, int depth) {
    const std::string inner(static_cast<size_t>(depth + 1) * 2, ' ');
    const std::string outer(static_cast<size_t>(depth) * 2, ' ');
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ",\n";
            first = false;
            out += inner;
            append_json_string(out, key);
            out += ": ";
            append_indented(out, member, depth + 1);
        }
        out += '\n' + outer + '}';
    } else if (value.is_array() && !value.empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ",\n";
            first = false;
            out += inner;
            append_indented(out, element, depth + 1);
        }
        out += '\n' + outer + ']';
    } else if (value.is_object()) {
        out += "{}";
    } else if (value.is_array()) {
        out += "[]";
    } else {
        append_scalar(out, value);
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    // Which bytes end a run of printable ASCII that goes out as it is.
    static constexpr auto kSpecial = [] {
        std::array<bool, 256> special{};
        for (std::size_t c = 0; c < 256; ++c) special[c] = c < 0x20 || c >= 0x7F || c == '"' || c == '\\';
        return special;
    }();
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Runs of printable ASCII go out at once: this runs for every field of every new event.
        std::size_t run = pos;
        while (run < text.size() && !kSpecial[static_cast<unsigned char>(text[run])]) ++run;
        out.append(text.data() + pos, run - pos);
        if (run == text.size()) break;
        pos = run;
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80) {
            append_escaped_code_point(out, decode_utf8(text, pos));
            continue;
        }
        ++pos;
        // The other controls, DEL included, as \u escapes: the stored text is plain printable ASCII.
        if (!append_short_escape(out, c)) append_escaped_code_point(out, c);
    }
    out += '"';
}

void append_dense_json(std::string& out, const Json& value) {
    append_one_line(out, value, ",", ":", append_dense_string);
}

std::string compact_json(const Json& value) {
    std::string out;
    append_one_line(out, value, ", ", ": ",
                    [](std::string& text, std::string_view member) { append_json_string(text, member); });
    return out;
}

std::string indented_json(const Json& value) {
    std::string out;
    append_indented(out, value, 0);
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

}  // namespace veyra
