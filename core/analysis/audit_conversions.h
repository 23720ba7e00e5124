#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/time_text.h"
#include "core/base/utf8.h"  // lower_text, which path_suffix applies

namespace veyra {

// The audit reader's conversions of single field texts; each is pure and never throws.

// An ISO 8601 date, optionally followed by one separator character and HH:MM, HH:MM:SS or
// HH:MM:SS.fraction, optionally followed by Z or +HH:MM/-HH:MM. A date alone means midnight, no
// zone means UTC; only the first six fraction digits count (dropped, not rounded). On failure the
// result is empty and error holds the reason.
std::optional<TimestampTz> parse_iso_timestamp(std::string_view text, std::string& error);

// Dotted-decimal IPv4 (no leading zeros) or IPv6 text (:: compression, IPv4 tail, %zone).
bool is_valid_ip_address(std::string_view text);

// A decimal integer, optionally signed and surrounded by white space; empty when the text is none
// or the value does not fit in 64 bits.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text);

// Everything after the first ");" (the volume prefix cut off), or the whole name without one.
std::string_view strip_volume_prefix(std::string_view name);

// The lower-cased suffix of the path's final component without its dot; the empty text when the
// final component has no dot other than its first or last character.
std::string path_suffix(std::string_view path);

}  // namespace veyra
