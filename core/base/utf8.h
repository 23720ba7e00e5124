#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veyra {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point at pos and advances pos past it. A malformed or truncated sequence,
// an overlong form or a surrogate yields U+FFFD and consumes one byte, so any input terminates.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t code_point);

// The first `count` code points of text (all of it when shorter).
std::string utf8_prefix(std::string_view text, std::size_t count);

// Unicode lower case of UTF-8 text (simple case mapping), the one case folding of the system: file
// names compared without regard to case, user names, extensions. Bytes that are not UTF-8 stay as they are.
std::string lower_text(std::string_view text);
// Unicode upper case by the same simple mappings, for texts shown to the operator.
std::string upper_text(std::string_view text);

// ASCII-only case changes, for protocol words and names the system itself defines (URL schemes, mount
// types, level names, result words): other bytes are kept as they are, whatever the locale.
std::string lower_ascii(std::string_view text);
std::string upper_ascii(std::string_view text);

// The text without the ASCII white space (blank, tab, line breaks, form feed, vertical tab) at either end.
std::string_view trim_ascii(std::string_view text);

}  // namespace veyra
