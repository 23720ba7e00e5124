// libFuzzer target: the audit reader on arbitrary bytes, through the same path as a file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/analysis/audit_processor.h"
#include "tests/support/analysis_test_peer.h"

using namespace veyra;

namespace {

const Json& settings() {
    static const Json config =
        Json::parse(R"({"processing": {"log_level": "CRITICAL"},
                        "threat_detection": {"file_extension_monitoring": ["locky", ""],
                                             "suspicious_patterns": ["(a|b)*c", "tmp", "\\w+\\.exe$"]}})");
    return config;
}

// The reader with the same rules, for its per-event step.
const ReaderUnderTest& reader() {
    static const ReaderUnderTest instance(settings()["threat_detection"]);
    return instance;
}

class CheckingSink final : public AuditEventSink {
public:
    explicit CheckingSink(const AuditEventProcessor& processor) : processor_(processor) {}
    bool wants(EventForm) const override { return true; }
    void on_event(EventForm, const XmlElement& event) override {
        if (auto parsed = AnalysisTestPeer::_parse_event(reader().reader, event, "fuzz")) {
            // Every text of a typed event must read back whole, and the record form must name each column.
            if (parsed->to_record().size() != kAuditColumnCount - 1) __builtin_trap();
            processor_._detect_threats(*parsed);
        }
        (void)event.serialize(200);
    }

private:
    const AuditEventProcessor& processor_;
};

const AuditEventProcessor& processor() {
    static const auto instance = create_processor(settings(), nullptr);
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckingSink sink(processor());
    try {
        read_audit_events_from_text(text, sink);
    } catch (const XmlReadError&) {
    }
    // The whole-file path must never throw.
    static const std::string path = "/tmp/veyra_reader_fuzz_" + std::to_string(::getpid()) + ".xml";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        processor().parse_audit_file(path, "fuzz", std::nullopt);
        processor().parse_audit_file(path, "fuzz", TimestampTz{0, 0});
    }
    return 0;
}
