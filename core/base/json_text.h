#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace veyra {

// Objects keep their members in insertion (document) order everywhere in the system.
using Json = nlohmann::ordered_json;

// The stored JSON text: ", " between members and elements, ": " after names, no line breaks,
// standard escapes, every non-ASCII character as \uXXXX (astral ones as surrogate pairs).
std::string compact_json(const Json& value);

// Json::dump()'s own spelling (no spaces, UTF-8 as it is, the controls escaped), appended to out without
// its serializer's per-character work: the outbox writes one such text per alert, millions in an attack.
// A string with non-ASCII bytes is left to dump(), which also refuses invalid UTF-8 as before.
void append_dense_json(std::string& out, const Json& value);

// The backup form: 2-space indent, one member or element per line, ASCII-only escapes, "[]" and "{}" when empty.
std::string indented_json(const Json& value);

// A JSON string literal with the escapes above (every control character, DEL included, as an escape);
// invalid UTF-8 bytes become U+FFFD.
std::string json_quote(std::string_view text);
// The same, appended to out.
void append_json_string(std::string& out, std::string_view text);

}  // namespace veyra
