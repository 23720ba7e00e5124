// libFuzzer target: a downloaded pattern list, from its raw bytes through decoding and parsing.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/patterns/pattern_list.h"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // The first byte picks the declared character set, as a response's Content-Type would.
    const std::string_view content_type = size > 0 && (data[0] & 1) ? "text/plain; charset=ISO-8859-1" : "text/plain";
    const std::string text = decode_list_body(raw, content_type);
    PatternListLimits limits;
    limits.max_patterns = 64;
    const PatternList list = parse_pattern_list(text, limits);
    // Whatever the list holds, what is kept is within the limits and printable.
    if (list.entries.size() > limits.max_patterns) __builtin_trap();
    for (const std::string& entry : list.entries) {
        if (entry.empty() || entry.size() > limits.max_line_bytes) __builtin_trap();
        for (const char c : entry)
            if (c < 0x20 || c > 0x7E) __builtin_trap();
        const std::string pattern = stored_remote_pattern(entry);
        if (pattern.empty() || pattern.front() != '*') __builtin_trap();
        (void)matches_ordinary_file_name(pattern);
    }
    const auto lines = split_list_lines(text);
    if (!lines.empty()) (void)is_force_update_marker(lines.front());
    return 0;
}
