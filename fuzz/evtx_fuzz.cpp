// libFuzzer target: the EVTX path of the audit reader on arbitrary bytes written as a file, since the
// library reads event logs by path only.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/analysis/audit_processor.h"

using namespace veyra;

namespace {

const AuditEventProcessor& processor() {
    static const auto instance = create_processor(
        Json::parse(R"({"processing": {"log_level": "CRITICAL"},
                        "threat_detection": {"file_extension_monitoring": ["locky"], "suspicious_patterns": ["tmp"]}})"),
        nullptr);
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/veyra_evtx_fuzz_" + std::to_string(::getpid()) + ".evtx";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    // Neither path may throw, and every event read must carry each column.
    for (const AuditFormat format : {AuditFormat::Evtx, AuditFormat::Auto}) {
        const auto [events, findings] = processor().parse_audit_file(path, "fuzz", std::nullopt, format);
        for (const AuditEvent& event : events)
            if (event.to_record().size() != kAuditColumnCount - 1) __builtin_trap();
    }
    return 0;
}
