/*
 * Turns the body of a downloaded pattern list into lower-case entries and gives remote and manual
 * patterns their stored form. A body passes through decode_list_body, then split_list_lines and
 * parse_pattern_list, which drops and counts what breaks a limit. The pattern helpers at the end
 * work on single entries, one by one. No function keeps state, but split and trim results are
 * views into the caller's text, which has to outlive them.
 */
#include "core/patterns/pattern_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "core/analysis/ransomware_cache.h"
#include "core/analysis/wildcard.h"
#include "core/base/config.h"
#include "core/base/utf8.h"

namespace veyra {
namespace {

// Counted by position, not by content: blank lines and comments among the first four count too, so
// the first entry can stand at index 4, the fifth line.
constexpr std::size_t kHeaderLines = 4;

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_line_boundary(char32_t cp) {
    return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 ||
           cp == 0x2028 || cp == 0x2029;
}

// The charset parameter of a Content-Type value, lower-cased and unquoted; empty when none.
std::string declared_charset(std::string_view content_type) {
    const std::string lowered = lower_ascii(content_type);
    // For text/plain; charset="ISO-8859-1"; x=1 the value starts 8 characters after the match, is
    // cut at the semicolon and loses its quotes, leaving iso-8859-1.
    const std::size_t at = lowered.find("charset=");
    if (at == std::string::npos) return {};
    std::string value = lowered.substr(at + 8);
    value = value.substr(0, value.find(';'));
    std::string_view trimmed = trim_white_space(value);
    if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"')
        trimmed = trimmed.substr(1, trimmed.size() - 2);
    return std::string(trimmed);
}

// Names any operator would call ordinary, in the forms the classification sees them: bare and
// with the volume prefix and directories of an audit record.
constexpr std::array<std::string_view, 40> kOrdinaryFileNames = {"report.docx",
                                                                 "letter.doc",
                                                                 "notes.txt",
                                                                 "manual.pdf",
                                                                 "slides.pptx",
                                                                 "memo.odt",
                                                                 "readme.md",
                                                                 "summary.rtf",
                                                                 "budget.xlsx",
                                                                 "ledger.xls",
                                                                 "export.csv",
                                                                 "sheet.ods",
                                                                 "photo.jpg",
                                                                 "scan.jpeg",
                                                                 "diagram.png",
                                                                 "icon.gif",
                                                                 "picture.bmp",
                                                                 "image.tiff",
                                                                 "drawing.svg",
                                                                 "backup.zip",
                                                                 "bundle.tar.gz",
                                                                 "files.7z",
                                                                 "package.rar",
                                                                 "main.c",
                                                                 "module.cpp",
                                                                 "header.h",
                                                                 "script.py",
                                                                 "app.js",
                                                                 "index.html",
                                                                 "style.css",
                                                                 "build.sh",
                                                                 "Main.java",
                                                                 "settings.json",
                                                                 "data.xml",
                                                                 "README",
                                                                 "Makefile",
                                                                 "LICENSE",
                                                                 "notes",
                                                                 "(vol1);/share/finance/report.docx",
                                                                 "(vol1);/home/user/projects/main.c"};

}  // namespace

std::string decode_list_body(std::string_view body, std::string_view content_type) {
    std::string text;
    text.reserve(body.size());
    const std::string charset = declared_charset(content_type);
    if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1" || charset == "iso8859-1") {
        // A latin-1 byte has the value of its code point, so 0xE9 becomes U+00E9, two bytes in
        // UTF-8. The cast keeps bytes from 0x80 up from turning negative where char is signed.
        for (const char c : body) append_utf8(text, static_cast<unsigned char>(c));
    } else {
        for (std::size_t pos = 0; pos < body.size();) append_utf8(text, decode_utf8(body, pos));
    }
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
    return text;
}

std::vector<std::string_view> split_list_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t cp = decode_utf8(text, pos);
        if (!is_line_boundary(cp)) continue;
        // Blank lines are kept as empty views: a, LF, LF, b gives a, an empty line and b.
        // parse_pattern_list relies on this when it counts the header.
        lines.push_back(text.substr(start, at - start));
        // CR LF is one break; without this step the LF would add an empty line and shift the
        // header count.
        if (cp == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
        start = pos;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(decode_utf8(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        const char32_t cp = decode_utf8(text, next);
        // next falls short of end when the bytes stepped over do not form one code point, such as
        // a stray 0x80 after a letter; that tail counts as text and ends the trim. U+3000, three
        // bytes long, decodes right up to end and is cut whole.
        if (next != end || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_force_update_marker(std::string_view line) { return trim_white_space(line) == kForceUpdateMarker; }

PatternListLimits PatternListLimits::read(const SectionReader& section) {
    PatternListLimits limits;
    const auto whole_number = [&](std::string_view key, std::size_t fallback) -> std::size_t {
        const Json* value = section.member(key);
        if (value == nullptr) return fallback;
        if (value->is_number_integer() && value->get<std::int64_t>() >= 1)
            return static_cast<std::size_t>(value->get<std::int64_t>());
        if (value->is_number_float()) {
            const double number = value->get<double>();
            // Accepts a whole number written as a float, such as 5e4, and refuses 1.5. The ceiling
            // lies below 2^53, up to which a double holds each integer exactly, and the range is
            // tested before the cast.
            if (number >= 1 && number <= 9e15 && std::floor(number) == number) return static_cast<std::size_t>(number);
        }
        section.wrong(key, "a whole number of at least 1", *value);
        return fallback;
    };
    limits.max_list_bytes = whole_number("max_list_bytes", limits.max_list_bytes);
    limits.max_patterns = whole_number("max_patterns", limits.max_patterns);
    return limits;
}

PatternListLimits PatternListLimits::from_update_config(const Json& ransomware_auto_update) {
    return read_section<PatternListLimits>(&ransomware_auto_update, "ransomware_auto_update");
}

PatternList parse_pattern_list(std::string_view text, const PatternListLimits& limits) {
    const std::vector<std::string_view> lines = split_list_lines(text);
    PatternList list;
    for (std::size_t i = kHeaderLines; i < lines.size(); ++i) {
        // Measured before the trim, so surrounding blanks count towards the limit and an overlong
        // comment is counted as dropped too.
        if (lines[i].size() > limits.max_line_bytes) {
            ++list.too_long;
            continue;
        }
        std::string_view line = trim_white_space(lines[i]);
        // The comment test comes before the prefix is removed: #x is skipped, while *.#x goes on
        // as the entry #x.
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("*.")) line.remove_prefix(2);
        if (line.empty()) continue;
        // Escape sequences and invisible characters would reach patctl's output and the logs.
        if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
            // Bytes from 0x80 up fail the test whether char is signed or not, being either
            // negative or above 0x7E. A line refused here takes no place under max_patterns.
            ++list.not_printable;
            continue;
        }
        if (list.entries.size() >= limits.max_patterns) {
            // The loop goes on past the limit so that over_count gives the full number dropped.
            ++list.over_count;
            continue;
        }
        // A line reading *.LOCKED ends up here as locked. A repeat is stored again and takes a
        // place of its own.
        list.entries.push_back(lower_text(line));
    }
    return list;
}

std::string stored_remote_pattern(std::string_view entry) {
    // parse_pattern_list took off a leading *. so locked gets it back as *.locked, while *locked
    // stays as it is.
    if (entry.starts_with('*')) return std::string(entry);
    return fmt::format("*.{}", entry);
}

std::string normalise_manual_pattern(std::string_view extension) {
    const std::string lowered = lower_text(extension);
    // pattern is a view into lowered, so the lower-cased copy needs a name and must live until the
    // return.
    std::string_view pattern = trim_white_space(lowered);
    while (pattern.starts_with('.')) pattern.remove_prefix(1);
    // Reached after the dots are gone: .LOCKED becomes *.locked, and .*.locked comes out the same.
    // A lone star in front is not enough, so *locked becomes *.*locked.
    if (pattern.starts_with("*.")) return std::string(pattern);
    return fmt::format("*.{}", pattern);
}

bool matches_ordinary_file_name(std::string_view pattern) {
    // The pattern is tried on sample names rather than analysed: *.docx is caught by report.docx.
    // An extension with no sample in the table is not caught by its own name.
    for (const std::string_view name : kOrdinaryFileNames)
        if (wildcard_match(pattern, name)) return true;
    return false;
}

}  // namespace veyra
