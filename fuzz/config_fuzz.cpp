// libFuzzer target: the configuration loader and the settings read from its sections at start-up.
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/analysis/behaviour_rules.h"
#include "core/analysis/threat_rules.h"
#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/patterns/pattern_list.h"
#include "core/store/database.h"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        get_logger("PS").set_level(LogLevel::Critical);
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const ConfigDocument document = ConfigDocument::from_text(text);
        const Json& json = document.json();
        // Each reader either takes its section or refuses it with a ConfigError; nothing else may escape.
        try {
            (void)BehaviourSettings::from_threat_config(section(json, "threat_detection"));
            (void)ThreatRules(section(json, "threat_detection"));
        } catch (const ConfigError&) {
        }
        try {
            (void)PatternListLimits::from_update_config(section(json, "ransomware_auto_update"));
        } catch (const ConfigError&) {
        }
        try {
            (void)connection_settings(json);
        } catch (const DatabaseError&) {
        }
        (void)audit_sources(json);
    } catch (const ConfigError&) {
    }
    return 0;
}
