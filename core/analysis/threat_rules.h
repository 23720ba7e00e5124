#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.h"
#include "core/store/audit_event.h"
#include "core/store/threat_record.h"

namespace veyra {

// One configured name expression, compiled for a case-insensitive Unicode search.
class SuspiciousPattern {
public:
    // Throws ConfigError with the engine's message when the expression does not compile.
    explicit SuspiciousPattern(std::string expression);
    const std::string& expression() const { return expression_; }
    // True when the expression is found anywhere in the text.
    bool found_in(std::string_view text) const;

private:
    struct Code;
    std::string expression_;
    std::shared_ptr<Code> code_;
};

// The rules that look at one new event alone, set from the threat_detection section.
class ThreatRules {
public:
    // Throws ConfigError when a setting has the wrong kind or an expression does not compile.
    explicit ThreatRules(const Json& threat_config);

    bool enabled() const { return enabled_; }
    const std::set<std::string, std::less<>>& suspicious_extensions() const { return suspicious_extensions_; }
    const std::vector<SuspiciousPattern>& suspicious_patterns() const { return suspicious_patterns_; }

    // The findings in rule order: extension, rename, name.
    std::vector<ThreatRecord> detect(const AuditEvent& event) const;
    // The extension rule and the rename rule.
    std::vector<ThreatRecord> ransomware_indicators(const AuditEvent& event, std::optional<std::string_view> file_path,
                                                    std::optional<std::string_view> file_extension,
                                                    std::optional<std::string_view> event_type) const;
    // A slot for a rule over many events; the rules see one event only, so it finds nothing.
    std::vector<ThreatRecord> bulk_operations(const AuditEvent& event) const;
    std::optional<ThreatRecord> suspicious_name(const AuditEvent& event,
                                                std::optional<std::string_view> file_path) const;

private:
    bool enabled_ = true;
    std::set<std::string, std::less<>> suspicious_extensions_;
    std::vector<SuspiciousPattern> suspicious_patterns_;
};

}  // namespace veyra
