#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/analysis/behaviour_rules.h"
#include "core/base/config.h"
#include "core/base/record.h"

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
    const std::set<std::string>& suspicious_extensions() const { return suspicious_extensions_; }
    const std::vector<SuspiciousPattern>& suspicious_patterns() const { return suspicious_patterns_; }

    // The findings in rule order: extension, rename, name.
    std::vector<Record> detect(const Record& event) const;
    // The extension rule and the rename rule.
    std::vector<Record> ransomware_indicators(const Record& event, const std::optional<std::string>& file_path,
                                              const std::optional<std::string>& file_extension,
                                              const std::optional<std::string>& event_type) const;
    // The rules over many events of one user (mass renames and deletes, renames to one new extension,
    // canary files), fed every event the chain sees.
    std::vector<Record> bulk_operations(const Record& event) const;
    // Their state, kept from one read to the next, and its checkpoint for a store that fails.
    BehaviourRules& behaviour() const { return *behaviour_; }
    std::optional<Record> suspicious_name(const Record& event, const std::optional<std::string>& file_path) const;

private:
    bool enabled_ = true;
    std::set<std::string> suspicious_extensions_;
    std::vector<SuspiciousPattern> suspicious_patterns_;
    // Behind a pointer because the chain is const to its callers while these rules count what they see.
    std::unique_ptr<BehaviourRules> behaviour_;
};

// A behaviour finding as a ThreatRecord.
Record threat_record(const BehaviourFinding& finding);

}  // namespace veyra
