#include "core/base/json_text.h"

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace veyra {
namespace {

void append_escaped_code_point(std::string& out, char32_t cp) {
    if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                    else out += static_cast<char>(c);
            }
            ++pos;
            continue;
        }
        append_escaped_code_point(out, decode_utf8(text, pos));
    }
    out += '"';
}

void append_scalar(std::string& out, const Json& value) {
    if (value.is_string()) append_quoted(out, value.get_ref<const std::string&>());
    else out += value.dump();  // null, booleans and numbers have one spelling
}

void append_compact(std::string& out, const Json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            append_quoted(out, key);
            out += ": ";
            append_compact(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            append_compact(out, element);
        }
        out += ']';
    } else {
        append_scalar(out, value);
    }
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
            append_quoted(out, key);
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

std::string compact_json(const Json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

std::string indented_json(const Json& value) {
    std::string out;
    append_indented(out, value, 0);
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

}  // namespace veyra
