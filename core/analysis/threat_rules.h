#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/behaviour_rules.h"
#include "core/base/config.h"
#include "core/store/audit_event.h"
#include "core/store/threat_record.h"

namespace veyra {


// How one search ended. A search that reached its limits found nothing it can stand by.
enum class PatternSearch { NotFound, Found, LimitReached };

// The work one search may do, so that a catastrophic expression costs a bounded time per event.
inline constexpr std::uint32_t kDefaultRegexMatchLimit = 100'000;

// One configured name expression, compiled for a case-insensitive Unicode search.
class SuspiciousPattern {
public:
    // Throws ConfigError with the engine's message when the expression does not compile.
    // match_limit: the engine's match limit and depth limit for every search.
    explicit SuspiciousPattern(std::string expression, std::uint32_t match_limit = kDefaultRegexMatchLimit);
    const std::string& expression() const { return expression_; }
    // Whether the expression is found anywhere in the text; throws on an engine error other than a limit.
    PatternSearch search(std::string_view text) const;

private:
    struct Code;
    std::string expression_;
    std::shared_ptr<Code> code_;
};

// The threat_detection section.
struct ThreatSettings {
    bool enable_ransomware_detection = true;
    std::vector<std::string> file_extension_monitoring;
    std::vector<std::string> suspicious_patterns;  // compiled by ThreatRules
    bool match_case_insensitively = false;
    // Bounds every search of the name rule's expressions.
    std::uint32_t regex_match_limit = kDefaultRegexMatchLimit;
    BehaviourSettings behaviour;
    // Every key that begins with "enable_" and is on, in document order, for the start-up summary.
    std::vector<std::string> enabled_detections;

    static ThreatSettings read(const SectionReader& section);
    // Throws ConfigError naming every wrong key.
    static ThreatSettings from_json(const Json& threat_detection);
};

// The rules that look at one new event alone, set from the threat_detection section.
class ThreatRules {
public:
    // Throws ConfigError when an expression does not compile.
    explicit ThreatRules(const ThreatSettings& settings);
    ~ThreatRules();
    ThreatRules(ThreatRules&&) noexcept;
    ThreatRules& operator=(ThreatRules&&) noexcept;

    bool enabled() const { return enabled_; }
    const std::set<std::string, std::less<>>& suspicious_extensions() const { return suspicious_extensions_; }
    const std::vector<SuspiciousPattern>& suspicious_patterns() const { return suspicious_patterns_; }

    // The findings in rule order: extension, rename, name. Each rule runs on its own: one that fails
    // is logged and costs only its own finding.
    std::vector<ThreatRecord> detect(const AuditEvent& event) const;
    // The extension rule and the rename rule.
    std::vector<ThreatRecord> ransomware_indicators(const AuditEvent& event, std::optional<std::string_view> file_path,
                                                    std::optional<std::string_view> file_extension,
                                                    std::optional<std::string_view> event_type) const;
    // The rules over many events of one user (mass renames and deletes, renames to one new extension,
    // canary files), fed every event the chain sees.
    std::vector<ThreatRecord> bulk_operations(const AuditEvent& event) const;
    // Their state, kept from one read to the next, and its checkpoint for a store that fails.
    BehaviourRules& behaviour() const { return *behaviour_; }
    std::optional<ThreatRecord> suspicious_name(const AuditEvent& event,
                                                std::optional<std::string_view> file_path) const;

    // A new read begins: a pattern that reaches its limit is warned about again, once.
    void start_read() const;

private:
    struct LimitWarnings;

    bool enabled_ = true;
    std::uint32_t regex_match_limit_ = kDefaultRegexMatchLimit;
    std::shared_ptr<LimitWarnings> limit_warnings_;
    std::set<std::string, std::less<>> suspicious_extensions_;
    std::vector<SuspiciousPattern> suspicious_patterns_;
    // Behind a pointer because the chain is const to its callers while these rules count what they see.
    std::unique_ptr<BehaviourRules> behaviour_;
};

// A behaviour finding as a ThreatRecord.
ThreatRecord threat_record(const BehaviourFinding& finding);

}  // namespace veyra
