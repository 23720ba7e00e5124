#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/digest.h"

namespace veyra {

// The first line of a list that asks for every remote row to be replaced.
inline constexpr std::string_view kForceUpdateMarker = "##force-update##";

// The list's text as UTF-8: latin-1 when the response declares it, UTF-8 otherwise, with each
// invalid byte turned into U+FFFD (so the text can always be stored) and a leading byte-order
// mark dropped (so it cannot hide a marker on the first line).
std::string decode_list_body(std::string_view body, std::string_view content_type);

// Splits at LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS and PS; a break at the very end starts no
// further line, and an empty text has no line.
std::vector<std::string_view> split_list_lines(std::string_view text);

// The text without the Unicode white space around it.
std::string_view trim_white_space(std::string_view text);

bool is_force_update_marker(std::string_view line);

// The extension entries of a list: the first four lines are a header, blank lines and `#` comments
// are skipped, a leading `*.` is removed and the rest lower-cased. Order and repeats are kept.
std::vector<std::string> parse_pattern_list(std::string_view text);

// The stored form of a remote entry: `*.` in front unless it already begins with `*`.
std::string stored_remote_pattern(std::string_view entry);

// The pattern an operator means by an extension: lower-cased, trimmed, leading dots dropped,
// `*.` in front unless already there ("" becomes "*.").
std::string normalise_manual_pattern(std::string_view extension);

// True when the pattern would mark an ordinary file (a document, a spreadsheet, an image, an
// archive, a source file, a name without an extension) as ransomware.
bool matches_ordinary_file_name(std::string_view pattern);

}  // namespace veyra
