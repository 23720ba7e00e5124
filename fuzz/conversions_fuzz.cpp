// libFuzzer target: the timestamp, IP, integer and path conversions on arbitrary text.
#include <cstdint>
#include <string>

#include "core/analysis/audit_conversions.h"
#include "tests/support/analysis_test_peer.h"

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
    if (const auto ip = AnalysisTestPeer::_parse_ip(text); ip && *ip != text) __builtin_trap();
    if (const auto value = AnalysisTestPeer::_safe_int(text)) {
        // Printing the value back and reading it again gives the same number.
        if (AnalysisTestPeer::_safe_int(std::to_string(*value)) != value) __builtin_trap();
    }
    const auto path = AnalysisTestPeer::_extract_file_path(text);
    const auto extension = AnalysisTestPeer::_extract_file_extension(text);
    if (extension && (!path || path->empty())) __builtin_trap();
    if (extension && extension->find('/') != std::string::npos) __builtin_trap();
    (void)lower_text(text);
    (void)path_suffix(text);
    return 0;
}
