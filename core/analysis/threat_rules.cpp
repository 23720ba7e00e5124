/*
 * Turns one audit event into threat records through three groups of rules: suspicious extensions
 * and renames, behaviour findings, and regular expressions over the file path. The settings are
 * read from the configuration, and the rules compile their expressions on construction, so a bad
 * one is refused there and not while events are read. detect runs each group behind its own guard
 * and gathers the records in a fixed order. An expression that hits its match limit counts as no
 * match and is warned about once until start_read clears the flags.
 */
#include "core/analysis/threat_rules.h"

// Must stand before pcre2.h is included: the header uses it to map its generic names to the
// library's 8-bit functions, which fit UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/analysis/audit_conversions.h"
#include "core/analysis/behaviour_rules.h"
#include "core/base/json_text.h"
#include "core/base/logging.h"
#include "core/base/utf8.h"

namespace veyra {

// Owns the compiled expression and its match context. Both free functions accept null, so an
// object whose construction stopped halfway can still be destroyed.
struct SuspiciousPattern::Code {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    ~Code() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

SuspiciousPattern::SuspiciousPattern(std::string expression, std::uint32_t match_limit)
    : expression_(std::move(expression)), code_(std::make_shared<Code>()) {
    code_->context = pcre2_match_context_create(nullptr);
    if (!code_->context) throw std::bad_alloc();
    // Both limits bound the work of one search, so an expression that backtracks heavily on a long
    // path gives up instead of stalling the read. Reaching either one ends as LimitReached in
    // search.
    pcre2_set_match_limit(code_->context, match_limit);
    pcre2_set_depth_limit(code_->context, match_limit);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    // The length is passed, so the expression needs no terminating zero. Matching ignores case,
    // and with UTF and UCP classes such as \w follow Unicode properties, not just ASCII.
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression_.data()), expression_.size(),
                                PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
    if (!code_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error_code, message, sizeof message);
        // The offset is counted in bytes of the expression. code_ is already built when this
        // throws, so the match context is released with it.
        throw ConfigError(fmt::format("{} at position {} in suspicious pattern '{}'",
                                      reinterpret_cast<const char*>(message), error_offset, expression_));
    }
    pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);  // an engine without JIT still matches, only slower
}

PatternSearch SuspiciousPattern::search(std::string_view text) const {
    // Only whether it matches counts, so one pair of offsets serves every expression; kept per thread
    // so a search allocates nothing.
    struct MatchData {
        // Created on a thread's first search and freed when that thread ends. Match data must not
        // be shared by searches running at the same time, hence one for each thread.
        pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
        ~MatchData() { pcre2_match_data_free(data); }
    };
    thread_local const MatchData match;
    if (!match.data) throw std::bad_alloc();
    // The text is passed with its length and its UTF-8 is checked by the library, so a malformed
    // path gives a negative code and reaches the throw at the end.
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.data,
                               code_->context);
    // Zero is a match too: PCRE2 returns it when the offsets do not all fit. With one pair, an
    // expression whose capture group took part in the match gives 0, and one without groups gives
    // 1.
    if (rc >= 0) return PatternSearch::Found;
    if (rc == PCRE2_ERROR_NOMATCH) return PatternSearch::NotFound;
    // The JIT's own stack running out is the same kind of bound as the match and depth limits.
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT)
        return PatternSearch::LimitReached;
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw std::runtime_error(fmt::format("pattern '{}': {}", expression_, reinterpret_cast<const char*>(message)));
}

// Which patterns reached their limit in the current read; shared so the rules stay movable.
struct ThreatRules::LimitWarnings {
    // Guards the flags, which detect may set and start_read clears. There is one flag for each
    // suspicious pattern, at the same index.
    std::mutex mutex;
    std::vector<bool> warned;
};

namespace {

std::uint32_t read_regex_match_limit(const SectionReader& section) {
    const Json* value = section.member("regex_match_limit");
    if (value == nullptr) return kDefaultRegexMatchLimit;
    constexpr double kMost = 4'294'967'295.0;
    if (value->is_number() && !value->is_boolean()) {
        // A double holds every 32-bit whole number exactly, so one test serves integers and
        // floats: 1000 and 1000.0 pass, while 0 and 2.5 are refused. The range test also keeps the
        // cast defined.
        const double number = value->get<double>();
        if (number >= 1 && number <= kMost && std::floor(number) == number) return static_cast<std::uint32_t>(number);
    }
    section.wrong("regex_match_limit",
                  fmt::format("a whole number from 1 to {}", static_cast<std::uint64_t>(kMost)), *value);
    return kDefaultRegexMatchLimit;
}

const Logger& rules_log() { return get_logger("PS"); }

}  // namespace

// Defined here, where BehaviourRules is a complete type, as destroying it through its unique_ptr
// requires.
ThreatRules::~ThreatRules() = default;
ThreatRules::ThreatRules(ThreatRules&&) noexcept = default;
ThreatRules& ThreatRules::operator=(ThreatRules&&) noexcept = default;

ThreatSettings ThreatSettings::read(const SectionReader& section) {
    ThreatSettings settings;
    settings.enable_ransomware_detection = section.flag("enable_ransomware_detection", true);
    settings.file_extension_monitoring = section.text_list("file_extension_monitoring");
    settings.suspicious_patterns = section.text_list("suspicious_patterns");
    settings.match_case_insensitively = section.flag("match_case_insensitively", false);
    settings.regex_match_limit = read_regex_match_limit(section);
    settings.behaviour = BehaviourSettings::read(section.member_section("behaviour"));
    // Goes by the section's members, not by the flags read above: any key with this prefix and a
    // truthy value is listed, even one that nothing here reads by name.
    for (const auto& [key, value] : section.members())
        if (key.starts_with("enable_") && is_truthy(*value)) settings.enabled_detections.push_back(key);
    return settings;
}

ThreatSettings ThreatSettings::from_json(const Json& threat_detection) {
    return read_section<ThreatSettings>(&threat_detection, "threat_detection");
}

ThreatRules::ThreatRules(const ThreatSettings& settings)
    : enabled_(settings.enable_ransomware_detection),
      behaviour_(std::make_unique<BehaviourRules>(settings.behaviour)) {
    // An event's extension is lower case already; folding the list too makes «LOCKY» find «.locky».
    for (const auto& extension : settings.file_extension_monitoring)
        suspicious_extensions_.insert(settings.match_case_insensitively ? lower_text(extension) : extension);
    // Set before the loop, because each pattern takes the limit when it is compiled. An invalid
    // expression throws ConfigError out of this constructor.
    regex_match_limit_ = settings.regex_match_limit;
    for (const auto& expression : settings.suspicious_patterns)
        suspicious_patterns_.emplace_back(expression, regex_match_limit_);
    limit_warnings_ = std::make_shared<LimitWarnings>();
    // Sized once all patterns are in place, since suspicious_name indexes the flags by pattern
    // number.
    limit_warnings_->warned.assign(suspicious_patterns_.size(), false);
}

// To be called as a new read begins, so that a pattern still reaching its limit is warned about
// again, once for that read. It can be const because the flags live behind a pointer.
void ThreatRules::start_read() const {
    std::lock_guard lock(limit_warnings_->mutex);
    std::fill(limit_warnings_->warned.begin(), limit_warnings_->warned.end(), false);
}

namespace {

ThreatRecord finding(const AuditEvent& event, const char* threat_type, const char* severity, double confidence,
                     const char* rule, std::string reason, TextArray files, const char* attack_vector,
                     const Json& raw) {
    // Keeps a missing value missing instead of turning it into an empty text.
    const auto text = [](std::optional<std::string_view> value) {
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    ThreatRecord record;
    record.threat_type = threat_type;
    record.severity = severity;
    record.confidence_score = confidence;
    record.detection_rule = rule;
    record.detection_reason = std::move(reason);
    record.affected_files = std::move(files);
    // The array has one element even when the event names no user; that element is then absent.
    record.affected_users = TextArray{text(event.username())};
    record.source_system = text(event.source_system());
    record.attack_vector = attack_vector;
    record.raw_detection_data = compact_json(raw);
    return record;
}

Json text_or_null(std::optional<std::string_view> text) { return text ? Json(std::string(*text)) : Json(nullptr); }

std::optional<std::string> owned(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

std::vector<ThreatRecord> ThreatRules::detect(const AuditEvent& event) const {
    std::vector<ThreatRecord> findings;
    // This one switch silences all three groups, the behaviour and filename rules as well as the
    // ransomware ones.
    if (!enabled_) return findings;
    const auto file_path = event.file_path();
    // Each group gets its own guard, so a path that one rule cannot handle costs only that group's
    // findings for this event. Records gathered by earlier groups stay in the list.
    const auto run = [&](const char* rule, auto&& apply) {
        try {
            apply();
        } catch (const std::exception& error) {
            rules_log().warning("⚠️ Rule {} failed for one event, its other rules still ran: {}", rule, error.what());
        }
    };
    run("ransomware_indicators", [&] {
        for (auto& f : ransomware_indicators(event, file_path, event.file_extension(), event.action_type()))
            findings.push_back(std::move(f));
    });
    run("bulk_operations", [&] {
        for (auto& f : bulk_operations(event)) findings.push_back(std::move(f));
    });
    run("suspicious_filename_pattern", [&] {
        if (auto f = suspicious_name(event, file_path)) findings.push_back(std::move(*f));
    });
    return findings;
}

std::vector<ThreatRecord> ThreatRules::ransomware_indicators(const AuditEvent& event,
                                                             std::optional<std::string_view> file_path,
                                                             std::optional<std::string_view> file_extension,
                                                             std::optional<std::string_view> event_type) const {
    std::vector<ThreatRecord> findings;
    // Both checks below look into this list, so an empty one ends the renames as well as the plain
    // extensions.
    if (suspicious_extensions_.empty()) return findings;
    if (file_extension && suspicious_extensions_.find(*file_extension) != suspicious_extensions_.end()) {
        Json raw = Json::object();
        raw["extension"] = std::string(*file_extension);
        raw["event_type"] = text_or_null(event_type);
        raw["event_id"] = event.event_id ? Json(*event.event_id) : Json(nullptr);
        findings.push_back(finding(event, "ransomware", "high", 0.8, "suspicious_file_extension",
                                   fmt::format("File with suspicious extension: .{}", *file_extension),
                                   TextArray{owned(file_path)}, "file_encryption", raw));
    }
    const auto old_path = event.old_path();
    const auto new_path = event.new_path();
    // An absent event type compares unequal, so it is no rename. Both paths must have text, as the
    // rule compares their suffixes.
    if (event_type == "file_rename" && old_path && !old_path->empty() && new_path && !new_path->empty()) {
        const std::string old_extension = path_suffix(*old_path);
        const std::string new_extension = path_suffix(*new_path);
        // Only a change into a listed extension counts: moving a.locky to b.locky gives no rename
        // finding. This check is separate from the one above, so one event can yield both records.
        if (suspicious_extensions_.count(new_extension) && new_extension != old_extension) {
            Json raw = Json::object();
            raw["old_path"] = std::string(*old_path);
            raw["new_path"] = std::string(*new_path);
            raw["old_extension"] = old_extension;
            raw["new_extension"] = new_extension;
            findings.push_back(
                finding(event, "ransomware", "critical", 0.9, "file_encryption_rename",
                        fmt::format("File renamed to suspicious extension: {} -> {}", old_extension, new_extension),
                        TextArray{owned(old_path), owned(new_path)}, "file_encryption", raw));
        }
    }
    return findings;
}

ThreatRecord threat_record(const BehaviourFinding& finding) {
    ThreatRecord record;
    record.threat_type = finding.threat_type;
    record.severity = finding.severity;
    record.confidence_score = finding.confidence_score;
    record.detection_rule = finding.detection_rule;
    record.detection_reason = finding.detection_reason;
    record.affected_files.assign(finding.affected_files.begin(), finding.affected_files.end());
    // One element for the user, the same shape that finding gives its records.
    record.affected_users = TextArray{finding.user};
    record.source_system = finding.source_system;
    record.attack_vector = finding.attack_vector;
    record.raw_detection_data = finding.raw_detection_data;
    return record;
}

std::vector<ThreatRecord> ThreatRules::bulk_operations(const AuditEvent& event) const {
    std::vector<ThreatRecord> findings;
    // With the behaviour rules off, the event is not even copied into the view.
    if (!behaviour_->enabled()) return findings;
    BehaviourEvent view;
    // Missing texts are handed over as empty ones, while the user and the event id are passed on
    // as they are, so the behaviour rules can still tell an absent user.
    view.source = event.source_system().value_or("");
    view.user = event.username();
    view.event_id = event.event_id;
    view.time_micros = event.time_created.utc_micros;
    view.object_name = event.object_name().value_or("");
    view.file_path = event.file_path().value_or("");
    view.old_path = event.old_path().value_or("");
    view.new_path = event.new_path().value_or("");
    view.access_mask = event.access_mask().value_or("");
    std::vector<BehaviourFinding> found;
    // One event may add several findings or none; they are turned into records in the order
    // observe left them.
    behaviour_->observe(view, found);
    for (const auto& finding : found) findings.push_back(threat_record(finding));
    return findings;
}

// Tries the patterns in the order of the settings and stops at the first match, so an event gives
// at most one record here, naming the earliest pattern that fits.
std::optional<ThreatRecord> ThreatRules::suspicious_name(const AuditEvent& event,
                                                         std::optional<std::string_view> file_path) const {
    if (!file_path || file_path->empty()) return std::nullopt;
    for (std::size_t i = 0; i < suspicious_patterns_.size(); ++i) {
        const SuspiciousPattern& pattern = suspicious_patterns_[i];
        const PatternSearch searched = pattern.search(*file_path);
        if (searched == PatternSearch::LimitReached) {
            bool first = false;
            {
                // The flag is tested and set under one lock, so when two threads hit the limit
                // together only one sees it clear and writes the warning. The logging itself waits
                // until the lock is released.
                std::lock_guard lock(limit_warnings_->mutex);
                first = !limit_warnings_->warned[i];
                limit_warnings_->warned[i] = true;
            }
            if (first)
                rules_log().warning("⚠️ Suspicious pattern '{}' reached its match limit ({}) and counts as no match",
                                    pattern.expression(), regex_match_limit_);
        }
        // A search that reached its limit also goes on to the next pattern, which may still match.
        if (searched != PatternSearch::Found) continue;
        Json raw = Json::object();
        raw["pattern"] = pattern.expression();
        raw["file_path"] = std::string(*file_path);
        return finding(event, "suspicious_activity", "medium", 0.6, "suspicious_filename_pattern",
                       fmt::format("Suspicious filename pattern detected: {}", pattern.expression()),
                       TextArray{owned(file_path)}, "suspicious_naming", raw);
    }
    return std::nullopt;
}

}  // namespace veyra
