#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.h"
#include "core/base/digest.h"
#include "core/base/json_text.h"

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

// What a downloaded list may hold; each member has its production default.
struct PatternListLimits {
    std::size_t max_list_bytes = std::size_t{8} << 20;  // the body after decompression
    std::size_t max_patterns = 100'000;
    std::size_t max_line_bytes = 255;

    // Reads `max_list_bytes` and `max_patterns` of the ransomware_auto_update section (absent or
    // null: the defaults); a value that is not a whole number of at least 1 is a wrong key.
    static PatternListLimits read(const SectionReader& section);
    // The same, throwing ConfigError naming every wrong key.
    static PatternListLimits from_update_config(const Json& ransomware_auto_update);
};

struct PatternList {
    std::vector<std::string> entries;
    std::size_t too_long = 0;       // lines longer than max_line_bytes, dropped
    std::size_t not_printable = 0;  // entries holding anything but printable ASCII, dropped
    std::size_t over_count = 0;     // entries past max_patterns, dropped
};

// The extension entries of a list: the first four lines are a header, blank lines and `#` comments
// are skipped, a leading `*.` is removed and the rest lower-cased. Order and repeats are kept, within
// the limits: what breaks one is dropped and counted.
PatternList parse_pattern_list(std::string_view text, const PatternListLimits& limits = {});

// The stored form of a remote entry: `*.` in front unless it already begins with `*`.
std::string stored_remote_pattern(std::string_view entry);

// The pattern an operator means by an extension: lower-cased, trimmed, leading dots dropped,
// `*.` in front unless already there ("" becomes "*.").
std::string normalise_manual_pattern(std::string_view extension);

// True when the pattern would mark an ordinary file (a document, a spreadsheet, an image, an
// archive, a source file, a name without an extension) as ransomware.
bool matches_ordinary_file_name(std::string_view pattern);

}  // namespace veyra
