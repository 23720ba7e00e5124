/*
 * Checks and converts single text fields: timestamps, IP addresses, integers, and the volume
 * prefix and suffix of paths. The exported functions share no mutable state and can be called in
 * any order. Characters are compared as ASCII, so the locale has no influence. The timestamp
 * parser settles the date completely before it looks at a time, and subtracts the zone offset
 * last. An address is tried as IPv4 and then as IPv6, which reuses the IPv4 check for a dotted
 * tail.
 */
#include "core/analysis/audit_conversions.h"

#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace veyra {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` ASCII digits at pos.
std::optional<int> read_digits(std::string_view text, std::size_t pos, std::size_t count) {
    // A text that is too short gives an empty result, so after a successful read callers may index
    // any position before the end of that group.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must already lie in 1..12, because month - 1 indexes the table. February has 29 days in
// 2000 but 28 in 1900.
int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

std::string invalid_format(std::string_view text) { return fmt::format("Invalid isoformat string: '{}'", text); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_valid_ipv4(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The empty test rejects leading, doubled and trailing dots. Three digits at most keep
        // value at 999 or below, so it cannot overflow before the comparison with 255.
        if (part.empty() || part.size() > 3) return false;
        for (char c : part)
            if (!is_digit(c)) return false;
        // The length test lets a lone "0" through while "01" fails.
        if (part.size() > 1 && part[0] == '0') return false;
        int value = 0;
        for (char c : part) value = value * 10 + (c - '0');
        if (value > 255) return false;
        if (++parts > 4) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool is_valid_hextet(std::string_view part) {
    if (part.empty() || part.size() > 4) return false;
    for (char c : part)
        if (!is_hex_digit(c)) return false;
    return true;
}

// Splits the text at its colons and judges it by the number of parts and the places of the empty
// ones: "::1" becomes "", "" and "1".
bool is_valid_ipv6(std::string_view text) {
    if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
        const std::string_view zone = text.substr(percent + 1);
        if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
        text = text.substr(0, percent);
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
        // Nine parts are possible in a valid address: "1:2:3:4:5:6:7::" gives seven groups and two
        // empty parts. Stopping beyond that bounds the vector for long input.
        if (parts.size() > 9) return false;
    }
    // The shortest valid text, "::", already gives three parts.
    if (parts.size() < 3) return false;
    std::size_t hextets = parts.size();
    if (parts.back().find('.') != std::string_view::npos) {
        if (!is_valid_ipv4(parts.back())) return false;
        ++hextets;  // the dotted tail stands for two hextets
    }
    if (hextets > 9) return false;
    const bool has_tail = hextets != parts.size();

    std::optional<std::size_t> skip_index;
    // Only inner parts are searched, since an empty first or last part is merely the edge of a
    // "::" there. A second inner empty part, as in "1::2::3", would make the gap's length
    // ambiguous.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        if (parts[i].empty()) {
            if (skip_index) return false;
            skip_index = i;
        }
    }
    const std::size_t last = parts.size() - 1;
    auto valid_part = [&](std::size_t i) { return (has_tail && i == last) || is_valid_hextet(parts[i]); };
    if (skip_index) {
        std::size_t parts_hi = *skip_index;
        std::size_t parts_lo = hextets - *skip_index - 1;
        if (parts[0].empty()) {
            if (parts_hi != 1) return false;  // a leading ':' only as part of '::'
            parts_hi = 0;
        }
        if (parts[last].empty()) {
            // Rejects a single trailing ':' as in "1::2:", where parts_lo is 2.
            if (parts_lo != 1) return false;
            parts_lo = 0;
        }
        // The gap must stand for at least one group, so "1:2:3:4::5:6:7:8" fails.
        if (parts_hi + parts_lo >= 8) return false;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i == *skip_index) continue;
            if ((i == 0 && parts[0].empty()) || (i == last && parts[last].empty())) continue;
            if (!valid_part(i)) return false;
        }
        return true;
    }
    // Without a gap all eight groups must be written out. An empty first or last part then fails
    // as a hextet.
    if (hextets != 8) return false;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (!valid_part(i)) return false;
    return true;
}

}  // namespace

std::optional<TimestampTz> parse_iso_timestamp(std::string_view text, std::string& error) {
    CivilTime civil;
    const auto year = read_digits(text, 0, 4);
    const auto month = read_digits(text, 5, 2);
    const auto day = read_digits(text, 8, 2);
    // The day's digits end at index 9, so once they are read, text[4] and text[7] exist.
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') {
        error = invalid_format(text);
        return std::nullopt;
    }
    if (*year < 1) {
        error = fmt::format("year {} is out of range", *year);
        return std::nullopt;
    }
    if (*month < 1 || *month > 12) {
        error = "month must be in 1..12";
        return std::nullopt;
    }
    // Must follow the month check, on which the table lookup depends.
    if (*day < 1 || *day > days_in_month(*year, *month)) {
        error = "day is out of range for month";
        return std::nullopt;
    }
    civil.year = *year;
    civil.month = *month;
    civil.day = *day;
    std::int32_t offset_seconds = 0;

    if (text.size() > 10) {
        std::size_t pos = 10;
        decode_utf8(text, pos);  // the separator: any one character
        const auto hour = read_digits(text, pos, 2);
        const auto minute = read_digits(text, pos + 3, 2);
        if (!hour || !minute || text[pos + 2] != ':') {
            error = invalid_format(text);
            return std::nullopt;
        }
        pos += 5;
        int second = 0;
        int micros = 0;
        if (pos < text.size() && text[pos] == ':') {
            const auto seconds = read_digits(text, pos + 1, 2);
            if (!seconds) {
                error = invalid_format(text);
                return std::nullopt;
            }
            second = *seconds;
            pos += 3;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                const std::size_t fraction_start = pos;
                while (pos < text.size() && is_digit(text[pos])) {
                    // Digits after the sixth are consumed but not added, which also keeps micros
                    // from overflowing on a long fraction.
                    if (pos - fraction_start < 6) micros = micros * 10 + (text[pos] - '0');
                    ++pos;
                }
                const std::size_t digits = pos - fraction_start;
                if (digits == 0) {
                    error = invalid_format(text);
                    return std::nullopt;
                }
                // Scales a short fraction to microseconds: ".5" gives 5, then five zeros make
                // 500000.
                for (std::size_t d = digits; d < 6; ++d) micros *= 10;
            }
        }
        if (pos < text.size()) {
            const char sign = text[pos];
            if (sign == 'Z' && pos + 1 == text.size()) {
                offset_seconds = 0;
            } else if (sign == '+' || sign == '-') {
                const auto offset_hours = read_digits(text, pos + 1, 2);
                const auto offset_minutes = read_digits(text, pos + 4, 2);
                // The length comparison rejects anything after the offset.
                if (!offset_hours || !offset_minutes || text[pos + 3] != ':' || pos + 6 != text.size()) {
                    error = invalid_format(text);
                    return std::nullopt;
                }
                if (*offset_hours > 23 || *offset_minutes > 59) {
                    error = fmt::format("offset must be a timedelta strictly between -timedelta(hours=24) and "
                                        "timedelta(hours=24), not '{}'", text.substr(pos));
                    return std::nullopt;
                }
                // "-05:30" gives -(18000 + 1800) = -19800.
                offset_seconds = (*offset_hours * 3600 + *offset_minutes * 60) * (sign == '-' ? -1 : 1);
            } else {
                error = invalid_format(text);
                return std::nullopt;
            }
        }
        // Time ranges are tested only after the whole text has the right shape, so a bad zone is
        // reported ahead of an hour of 25.
        if (*hour > 23) {
            error = "hour must be in 0..23";
            return std::nullopt;
        }
        if (*minute > 59) {
            error = "minute must be in 0..59";
            return std::nullopt;
        }
        if (second > 59) {
            error = "second must be in 0..59";
            return std::nullopt;
        }
        civil.hour = *hour;
        civil.minute = *minute;
        civil.second = second;
        civil.microsecond = micros;
    }
    TimestampTz result;
    // Local time minus offset is UTC: 12:00+02:00 becomes 10:00. The offset is kept beside it, so
    // the local time can be recovered.
    result.utc_micros = micros_from_civil(civil) - static_cast<std::int64_t>(offset_seconds) * kMicrosPerSecond;
    result.offset_seconds = offset_seconds;
    return result;
}

bool is_valid_ip_address(std::string_view text) {
    if (text.empty()) return false;
    return is_valid_ipv4(text) || is_valid_ipv6(text);
}

std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, as signed overflow is undefined. Division truncates toward
        // zero, so the limit is exact: after -922337203685477580, digit 8 reaches the minimum and
        // digit 9 is refused.
        if (value < (min + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign
        // does not fit.
        if (value == min) return std::nullopt;
        value = -value;
    }
    return value;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view strip_volume_prefix(std::string_view name) {
    const std::size_t marker = name.find(");");
    return marker == std::string_view::npos ? name : name.substr(marker + 2);
}

std::string path_suffix(std::string_view path) {
    // The final component, skipping empty and "." components at the end as a path library does.
    std::string_view component;
    std::size_t end = path.size();
    while (true) {
        // With end at 0, end - 1 would wrap around and rfind would search the whole path again, so
        // "/" would loop forever.
        const std::size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view candidate = path.substr(start, end - start);
        if (!candidate.empty() && candidate != ".") {
            component = candidate;
            break;
        }
        if (slash == std::string_view::npos) break;
        // Moves on to the component before this slash: "/a/Report.PDF/./" passes over "" and "."
        // and stops at "Report.PDF", giving "pdf".
        end = slash;
    }
    const std::size_t dot = component.rfind('.');
    // "archive.tar.gz" gives "gz", while ".profile", "name." and ".." give nothing. A path with no
    // usable component leaves component empty and ends here too.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= component.size()) return {};
    return lower_text(component.substr(dot + 1));
}

}  // namespace veyra
