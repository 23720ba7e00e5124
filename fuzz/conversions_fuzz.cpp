// libFuzzer target: the timestamp, IP, integer and path conversions on arbitrary text.
#include <cstdint>
#include <string>

#include "core/analysis/audit_conversions.h"
#include "core/base/utf8.h"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (const auto time = parse_iso_timestamp(text, error)) {
        // A parsed time always prints back and names a real instant.
        if (iso_text(*time).size() < 19) __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();
    }
    (void)is_valid_ip_address(text);
    if (const auto value = parse_decimal_integer(text)) {
        // Printing the value back and reading it again gives the same number.
        if (parse_decimal_integer(std::to_string(*value)) != value) __builtin_trap();
    }
    const std::string_view name = strip_volume_prefix(text);
    if (name.size() > text.size()) __builtin_trap();
    const std::string extension = path_suffix(name);
    if (extension.find('/') != std::string::npos) __builtin_trap();
    (void)lower_text(text);
    (void)path_suffix(text);
    return 0;
}
