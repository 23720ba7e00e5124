#pragma once

#include <cstddef>
#include <string_view>

namespace veyra {

// Shell-style match of the whole name, case-sensitive, on the code points of UTF-8 text:
// `*` any run (including "/"), `?` one character, `[...]`/`[!...]` sets with ranges, a `]` right
// after `[` or `[!` is a member, an unclosed `[` stands for itself; no escape character and no
// special leading dot. Bad UTF-8 bytes count as one U+FFFD each. Time is O(pattern * name).
bool wildcard_match(std::string_view pattern, std::string_view name);

// The index of the `]` closing the set that opens at pattern[open] (a `[`), or npos when the
// set is unclosed and the `[` therefore stands for itself.
std::size_t wildcard_set_end(std::string_view pattern, std::size_t open);

}  // namespace veyra
