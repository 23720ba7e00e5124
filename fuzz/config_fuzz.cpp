// libFuzzer target: the configuration loader and the settings read from its sections at start-up.
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/analysis/threat_rules.h"
#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/settings/settings.h"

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
        // Every wrong key is kept beside its section, never thrown; only building a component from a
        // section with one may throw, and then only a ConfigError.
        const Settings settings = load_settings(json);
        (void)settings.problems();
        try {
            (void)ThreatRules(settings.processor.get().threats);
        } catch (const ConfigError&) {
        }
        try {
            (void)settings.database.get();
        } catch (const ConfigError&) {
        }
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
