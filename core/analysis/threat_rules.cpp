#include "core/analysis/threat_rules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "core/analysis/audit_conversions.h"
#include "core/base/json_text.h"
#include "core/base/utf8.h"

namespace veyra {

struct SuspiciousPattern::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

SuspiciousPattern::SuspiciousPattern(std::string expression) : expression_(std::move(expression)), code_(std::make_shared<Code>()) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression_.data()), expression_.size(),
                                PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
    if (!code_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error_code, message, sizeof message);
        throw ConfigError(fmt::format("{} at position {} in suspicious pattern '{}'",
                                      reinterpret_cast<const char*>(message), error_offset, expression_));
    }
    pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);  // an engine without JIT still matches, only slower
}

bool SuspiciousPattern::found_in(std::string_view text) const {
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code_->code, nullptr);
    if (!match) throw std::bad_alloc();
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match, nullptr);
    pcre2_match_data_free(match);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw std::runtime_error(fmt::format("pattern '{}': {}", expression_, reinterpret_cast<const char*>(message)));
}

ThreatRules::ThreatRules(const Json& threat_config)
    : behaviour_(std::make_unique<BehaviourRules>(BehaviourSettings::from_threat_config(threat_config))) {
    enabled_ = get_flag(threat_config, "enable_ransomware_detection", true);
    // An event's extension is lower case already; folding the list too makes «LOCKY» find «.locky».
    const bool fold = get_flag(threat_config, "match_case_insensitively", false);
    for (auto& extension : get_text_list(threat_config, "file_extension_monitoring"))
        suspicious_extensions_.insert(fold ? lower_text(extension) : std::move(extension));
    for (auto& expression : get_text_list(threat_config, "suspicious_patterns"))
        suspicious_patterns_.emplace_back(std::move(expression));
}

namespace {

Record finding(const Record& event, const char* threat_type, const char* severity, double confidence, const char* rule,
               std::string reason, TextArray files, const char* attack_vector, const Json& raw) {
    Value source = event.get("source_system");
    return Record{
        {"threat_type", std::string(threat_type)},
        {"severity", std::string(severity)},
        {"confidence_score", confidence},
        {"detection_rule", std::string(rule)},
        {"detection_reason", std::move(reason)},
        {"affected_files", std::move(files)},
        {"affected_users", TextArray{event.text("username")}},
        {"source_system", std::move(source)},
        {"attack_vector", std::string(attack_vector)},
        {"raw_detection_data", JsonText{compact_json(raw)}},
    };
}

Json json_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::vector<Record> ThreatRules::detect(const Record& event) const {
    std::vector<Record> findings;
    if (!enabled_) return findings;
    const auto file_path = event.text("file_path");
    const auto file_extension = event.text("file_extension");
    const auto action_type = event.text("action_type");
    for (auto& f : ransomware_indicators(event, file_path, file_extension, action_type)) findings.push_back(std::move(f));
    for (auto& f : bulk_operations(event)) findings.push_back(std::move(f));
    if (auto f = suspicious_name(event, file_path)) findings.push_back(std::move(*f));
    return findings;
}

std::vector<Record> ThreatRules::ransomware_indicators(const Record& event, const std::optional<std::string>& file_path,
                                                       const std::optional<std::string>& file_extension,
                                                       const std::optional<std::string>& event_type) const {
    std::vector<Record> findings;
    if (file_extension && suspicious_extensions_.count(*file_extension)) {
        Json raw = Json::object();
        raw["extension"] = *file_extension;
        raw["event_type"] = json_text_or_null(event_type);
        if (const auto* id = event.get_if<std::int64_t>("event_id")) raw["event_id"] = *id;
        else raw["event_id"] = nullptr;
        findings.push_back(finding(event, "ransomware", "high", 0.8, "suspicious_file_extension",
                                   fmt::format("File with suspicious extension: .{}", *file_extension),
                                   TextArray{file_path}, "file_encryption", raw));
    }
    const auto old_path = event.text("old_path");
    const auto new_path = event.text("new_path");
    if (event_type == "file_rename" && old_path && !old_path->empty() && new_path && !new_path->empty()) {
        const std::string old_extension = path_suffix(*old_path);
        const std::string new_extension = path_suffix(*new_path);
        if (suspicious_extensions_.count(new_extension) && new_extension != old_extension) {
            Json raw = Json::object();
            raw["old_path"] = *old_path;
            raw["new_path"] = *new_path;
            raw["old_extension"] = old_extension;
            raw["new_extension"] = new_extension;
            findings.push_back(finding(event, "ransomware", "critical", 0.9, "file_encryption_rename",
                                       fmt::format("File renamed to suspicious extension: {} -> {}", old_extension,
                                                   new_extension),
                                       TextArray{old_path, new_path}, "file_encryption", raw));
        }
    }
    return findings;
}

Record threat_record(const BehaviourFinding& finding) {
    return Record{
        {"threat_type", finding.threat_type},
        {"severity", finding.severity},
        {"confidence_score", finding.confidence_score},
        {"detection_rule", finding.detection_rule},
        {"detection_reason", finding.detection_reason},
        {"affected_files", TextArray(finding.affected_files.begin(), finding.affected_files.end())},
        {"affected_users", TextArray{finding.user}},
        {"source_system", finding.source_system},
        {"attack_vector", finding.attack_vector},
        {"raw_detection_data", JsonText{finding.raw_detection_data}},
    };
}

std::vector<Record> ThreatRules::bulk_operations(const Record& event) const {
    std::vector<Record> findings;
    if (!behaviour_->enabled()) return findings;
    auto text = [&event](std::string_view name) -> std::string_view {
        const auto* value = event.get_if<std::string>(name);
        return value ? std::string_view(*value) : std::string_view{};
    };
    BehaviourEvent view;
    view.source = text("source_system");
    if (const auto* user = event.get_if<std::string>("username")) view.user = *user;
    if (const auto* id = event.get_if<std::int64_t>("event_id")) view.event_id = *id;
    if (const auto* time = event.get_if<TimestampTz>("time_created")) view.time_micros = time->utc_micros;
    view.object_name = text("object_name");
    view.file_path = text("file_path");
    view.old_path = text("old_path");
    view.new_path = text("new_path");
    view.access_mask = text("access_mask");
    std::vector<BehaviourFinding> found;
    behaviour_->observe(view, found);
    for (const auto& finding : found) findings.push_back(threat_record(finding));
    return findings;
}

std::optional<Record> ThreatRules::suspicious_name(const Record& event, const std::optional<std::string>& file_path) const {
    if (!file_path || file_path->empty()) return std::nullopt;
    for (const auto& pattern : suspicious_patterns_) {
        if (!pattern.found_in(*file_path)) continue;
        Json raw = Json::object();
        raw["pattern"] = pattern.expression();
        raw["file_path"] = *file_path;
        return finding(event, "suspicious_activity", "medium", 0.6, "suspicious_filename_pattern",
                       fmt::format("Suspicious filename pattern detected: {}", pattern.expression()),
                       TextArray{file_path}, "suspicious_naming", raw);
    }
    return std::nullopt;
}

}  // namespace veyra
