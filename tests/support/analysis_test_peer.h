#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/analysis/audit_reader.h"
#include "core/analysis/audit_xml_reader.h"
#include "core/analysis/ransomware_cache.h"
#include "core/analysis/threat_rules.h"
#include "core/base/config.h"
#include "core/base/logging.h"

namespace veyra {

// Reaches the reader's and the pattern cache's own steps, for the checks that no public path isolates
// (one field's conversion, the refresh test on a clock held still, one alert without a classification).
class AnalysisTestPeer {
public:
    static std::optional<AuditEvent> _parse_event(const AuditReader& reader, const XmlElement& event,
                                                  std::string_view source_name) {
        return reader._parse_event(event, source_name);
    }
    static EventDataMap _parse_event_data(const AuditReader& reader, const XmlElement& event_data) {
        return reader._parse_event_data(event_data);
    }
    static std::optional<TimestampTz> _parse_timestamp(const AuditReader& reader, std::string_view text) {
        return reader._parse_timestamp(text);
    }

    static void _load_ransomware_extensions_cache(RansomwarePatternCache& cache, ScopedConnection* db_connection) {
        cache._load_ransomware_extensions_cache(db_connection);
    }
    static bool _should_update_cache(const RansomwarePatternCache& cache) { return cache._should_update_cache(); }
    static void _send_ransomware_telegram_alert(RansomwarePatternCache& cache, const AuditEvent& event,
                                                std::string_view pattern) {
        cache._send_ransomware_telegram_alert(event, pattern);
    }
};

// A reader as the processor builds one: the processor's logger and threat rules of its own.
struct ReaderUnderTest {
    explicit ReaderUnderTest(const Json& threat_config = Json::object())
        : rules(ThreatSettings::from_json(threat_config)) {}
    ThreatRules rules;
    AuditReader reader{get_logger("PS"), rules};
};

}  // namespace veyra
