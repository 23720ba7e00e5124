#include "core/analysis/audit_processor.h"

#include <fmt/format.h>

#include <array>

#include "core/analysis/audit_conversions.h"
#include "core/base/json_text.h"

namespace veyra {
namespace {

// The namespace that the lookups use for ONTAP's audit-log elements: events published in the
// field namespace are read with it standing in.
std::optional<std::string_view> text_of(const XmlElement& element) { return element ? element.text() : std::nullopt; }

Value nullable(std::optional<std::string_view> text) { return text ? Value(std::string(*text)) : Value(); }

Value nullable(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

NamespaceKind ontap_kind_for(const XmlElement& event) {
    return event.namespace_kind() == NamespaceKind::NetAppField ? NamespaceKind::NetAppField : NamespaceKind::Ontap;
}

// The system section: `s` without namespace at any depth, then `System` without namespace, then
// `s` in the Windows namespace, then the first direct child whose name ends in "s" or "System";
// one walk over the event finds the first of each.
XmlElement find_system(const XmlElement& event) {
    std::array<XmlElement, 3> found{};
    const XmlTree& tree = *event.tree();
    const auto end = tree.node(event.index()).subtree_end;
    for (std::uint32_t i = event.index() + 1; i < end; ++i) {
        const XmlElement candidate(&tree, i);
        const std::string_view local = candidate.local_name();
        const NamespaceKind kind = candidate.namespace_kind();
        if (kind == NamespaceKind::None && local == "s") return candidate;
        if (!found[0] && kind == NamespaceKind::None && local == "System") found[0] = candidate;
        if (!found[1] && kind == NamespaceKind::Windows && local == "s") found[1] = candidate;
        if (!found[2] && tree.node(i).parent == event.index() && (ends_with(local, "s") || ends_with(local, "System")))
            found[2] = candidate;
    }
    for (const XmlElement& e : found)
        if (e) return e;
    return {};
}

enum SystemField : int {
    kEventId,
    kEventName,
    kSource,
    kComputer,
    kChannel,
    kProvider,
    kVersion,
    kLevel,
    kTimeCreated,
    kComputerUuid,
    kResult,
    kSystemFieldCount
};

int system_field_of(std::string_view local) {
    static constexpr std::array<std::string_view, kSystemFieldCount> names{
        "EventID", "EventName", "Source",      "Computer",     "Channel", "Provider",
        "Version", "Level",     "TimeCreated", "ComputerUUID", "r"};
    for (std::size_t f = 0; f < names.size(); ++f)
        if (names[f] == local) return static_cast<int>(f);
    return -1;
}

static_assert(kSystemFieldCount == std::tuple_size_v<AuditEventProcessor::SystemElements>);

// The elements of the system fields, each found by its lookups in order of preference: a direct
// child without namespace; then at any depth in the Windows namespace; then at any depth in
// ONTAP's (ComputerUUID skips the Windows one; TimeCreated adds any depth without namespace; `r`
// takes the direct child only). One walk over the section ranks every candidate.
AuditEventProcessor::SystemElements collect_system_fields(const XmlElement& system, NamespaceKind ontap) {
    AuditEventProcessor::SystemElements element{};
    std::array<int, kSystemFieldCount> rank;
    rank.fill(99);
    const XmlTree& tree = *system.tree();
    const auto end = tree.node(system.index()).subtree_end;
    for (std::uint32_t i = system.index() + 1; i < end; ++i) {
        const XmlElement candidate(&tree, i);
        const int f = system_field_of(candidate.local_name());
        if (f < 0) continue;
        const NamespaceKind kind = candidate.namespace_kind();
        int r = 99;
        if (kind == NamespaceKind::None && tree.node(i).parent == system.index())
            r = 0;
        else if (f == kResult)
            continue;
        else if (kind == NamespaceKind::Windows && f != kComputerUuid)
            r = 1;
        else if (kind == ontap)
            r = 2;
        else if (kind == NamespaceKind::None && f == kTimeCreated)
            r = 3;
        const auto slot = static_cast<std::size_t>(f);
        if (r < rank[slot]) {
            rank[slot] = r;
            element[slot] = candidate;
        }
    }
    return element;
}

std::string tag_list(const XmlElement& element) {
    std::string out = "[";
    for (XmlElement child = element.first_child(); child; child = child.next_sibling()) {
        if (out.size() > 1) out += ", ";
        out += '\'';
        out += child.tag();
        out += '\'';
    }
    out += ']';
    return out;
}

// The event time as a log line shows it: "2024-05-01 10:00:00.123456+00:00".
std::string time_for_log(const TimestampTz& time) {
    std::string text = iso_text(time);
    if (text.size() > 10) text[10] = ' ';
    return text;
}

std::optional<std::int64_t> event_id_number(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    for (char c : *text)
        if (c < '0' || c > '9') return std::nullopt;
    return parse_decimal_integer(*text);
}

std::string event_id_for_log(const Value& event_id) {
    if (const auto* id = std::get_if<std::int64_t>(&event_id)) return std::to_string(*id);
    return "None";
}

// The Data elements of an event data section, in the order of preference of the lookups.
template <typename F>
void for_each_data_element(const XmlElement& event_data, NamespaceKind ontap, F&& visit) {
    bool any = false;
    for (XmlElement child = event_data.first_child(); child; child = child.next_sibling()) {
        if (child.namespace_kind() == NamespaceKind::None && child.local_name() == "Data") {
            visit(child);
            any = true;
        }
    }
    if (any) return;
    const auto end = event_data.tree()->node(event_data.index()).subtree_end;
    for (const NamespaceKind kind : {ontap, NamespaceKind::None, NamespaceKind::Windows}) {
        for (std::uint32_t i = event_data.index() + 1; i < end; ++i) {
            const XmlElement candidate(event_data.tree(), i);
            if (candidate.namespace_kind() == kind && candidate.local_name() == "Data") {
                visit(candidate);
                any = true;
            }
        }
        if (any) return;
    }
}

using DataView = std::vector<std::pair<std::string_view, std::string_view>>;

void collect_event_data(const XmlElement& event_data, NamespaceKind ontap, DataView& out) {
    for_each_data_element(event_data, ontap, [&](const XmlElement& data) {
        const auto name = data.attribute("Name");
        const auto value = data.text();
        if (!name || name->empty() || !value || value->empty()) return;
        for (auto& [existing, text] : out) {
            if (existing == *name) {
                text = *value;
                return;
            }
        }
        out.emplace_back(*name, *value);
    });
}

// EventData anywhere below the event: without namespace, else in ONTAP's, else in the Windows one.
XmlElement find_event_data(const XmlElement& event, NamespaceKind ontap) {
    std::array<XmlElement, 2> found{};
    const auto end = event.tree()->node(event.index()).subtree_end;
    for (std::uint32_t i = event.index() + 1; i < end; ++i) {
        const XmlElement candidate(event.tree(), i);
        if (candidate.local_name() != "EventData") continue;
        const NamespaceKind kind = candidate.namespace_kind();
        if (kind == NamespaceKind::None) return candidate;
        if (!found[0] && kind == ontap) found[0] = candidate;
        if (!found[1] && kind == NamespaceKind::Windows) found[1] = candidate;
    }
    return found[0] ? found[0] : found[1];
}

enum DataField : int {
    kSubjectUserName,
    kSubjectUserSid,
    kSubjectDomainName,
    kSubjectIp,
    kSubjectPort,
    kObjectType,
    kObjectName,
    kAccessMask,
    kDesiredAccess,
    kOldPath,
    kOldObjectName,
    kNewPath,
    kNewObjectName,
    kFileSize,
    kSecurityDescriptor,
    kHandleId,
    kDataFieldCount
};

// The values of the Data names the event uses, taken from the collected map.
struct DataFields {
    std::array<std::optional<std::string_view>, kDataFieldCount> value{};

    explicit DataFields(const DataView& data) {
        static constexpr std::array<std::string_view, kDataFieldCount> names{
            "SubjectUserName", "SubjectUserSid", "SubjectDomainName",  "SubjectIP", "SubjectPort",   "ObjectType",
            "ObjectName",      "AccessMask",     "DesiredAccess",      "OldPath",   "OldObjectName", "NewPath",
            "NewObjectName",   "FileSize",       "SecurityDescriptor", "HandleID"};
        for (const auto& [name, text] : data) {
            for (std::size_t f = 0; f < names.size(); ++f) {
                if (names[f] == name) {
                    value[f] = text;
                    break;
                }
            }
        }
    }
    std::optional<std::string_view> operator[](DataField f) const { return value[static_cast<std::size_t>(f)]; }
};
// The stored JSON string form (as json_quote writes it), appending runs of plain ASCII at once:
// this runs for every field of every new event.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t run = pos;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(text.data() + pos, run - pos);
        if (run == text.size()) break;
        std::size_t end = run + 1;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
        const std::string quoted = json_quote(text.substr(run, end - run));
        out.append(quoted, 1, quoted.size() - 2);
        pos = end;
    }
    out += '"';
}

void append_member(std::string& out, std::string_view name, std::optional<std::string_view> value) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += name;
    out += "\": ";
    if (value)
        append_json_string(out, *value);
    else
        out += "null";
}

std::string file_name_of(const std::filesystem::path& path) { return path.filename().string(); }

}  // namespace

// ---------------------------------------------------------------- construction

AuditEventProcessor::AuditEventProcessor(Json config, std::shared_ptr<TelegramAlerter> telegram_alerter,
                                         std::shared_ptr<const Clock> clock)
    : config_(std::move(config)),
      logger_(get_logger("PS")),
      telegram_alerter_(std::move(telegram_alerter)),
      threat_config_(section(config_, "threat_detection")),
      rules_(threat_config_),
      pattern_cache_(telegram_alerter_, std::move(clock),
                     get_flag(threat_config_, "match_case_insensitively", false)) {
    logger_.set_level(parse_level_name(get_text(section(config_, "processing"), "log_level", "INFO")));
}

std::unique_ptr<AuditEventProcessor> create_processor(const Json& config,
                                                      std::shared_ptr<TelegramAlerter> telegram_alerter,
                                                      std::shared_ptr<const Clock> clock) {
    return std::make_unique<AuditEventProcessor>(config, std::move(telegram_alerter), std::move(clock));
}

const std::map<std::string, std::string, std::less<>>& AuditEventProcessor::event_mappings() {
    static const std::map<std::string, std::string, std::less<>> mappings{
        {"4656", "file_open"},          {"4659", "delete_intent"},       {"4660", "file_delete"},
        {"4663", "file_access"},        {"4907", "audit_policy_change"}, {"9999", "file_rename"},
        {"4624", "logon_success"},      {"4625", "logon_failure"},       {"4634", "logoff"},
        {"4719", "audit_policy_change"}};
    return mappings;
}

std::string AuditEventProcessor::action_type_for(std::string_view event_id_text) {
    const auto& mappings = event_mappings();
    if (auto it = mappings.find(event_id_text); it != mappings.end()) return it->second;
    return fmt::format("event_{}", event_id_text);
}

// ---------------------------------------------------------------- conversions

std::optional<TimestampTz> AuditEventProcessor::_parse_timestamp(std::string_view text) const {
    return _parse_timestamp(text, EventLog(logger_));
}

std::optional<TimestampTz> AuditEventProcessor::_parse_timestamp(std::string_view text, const EventLog& log) const {
    std::string error;
    auto value = parse_iso_timestamp(text, error);
    if (!value) log.warning("Failed to parse timestamp '{}': {}", text, error);
    return value;
}

std::optional<std::string> AuditEventProcessor::_parse_ip(std::optional<std::string_view> text) {
    if (!text || !is_valid_ip_address(*text)) return std::nullopt;
    return std::string(*text);
}

std::optional<std::int64_t> AuditEventProcessor::_safe_int(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    return parse_decimal_integer(*text);
}

std::optional<std::string> AuditEventProcessor::_extract_file_path(std::optional<std::string_view> name) {
    if (!name || name->empty()) return std::nullopt;
    return std::string(strip_volume_prefix(*name));
}

std::optional<std::string> AuditEventProcessor::_extract_file_extension(std::optional<std::string_view> name) {
    if (!name || name->empty()) return std::nullopt;
    const std::string_view path = strip_volume_prefix(*name);
    if (path.empty()) return std::nullopt;
    return path_suffix(path);
}

// ---------------------------------------------------------------- one event

EventDataMap AuditEventProcessor::_parse_event_data(const XmlElement& event_data) const {
    DataView view;
    collect_event_data(event_data, ontap_kind_for(event_data), view);
    EventDataMap out;
    out.reserve(view.size());
    for (const auto& [name, value] : view) out.emplace_back(std::string(name), std::string(value));
    return out;
}

std::optional<AuditEventProcessor::EventTime> AuditEventProcessor::_locate_event_time(const XmlElement& event,
                                                                                      const EventLog& log) const {
    const XmlElement system = find_system(event);
    if (!system) {
        if (log.enabled_for(LogLevel::Debug)) {
            log.debug("No system element found in event. Available children: {}", tag_list(event));
            log.debug("Event element content: {}...", event.serialize(200));
        }
        return std::nullopt;
    }
    if (log.enabled_for(LogLevel::Debug)) log.debug("Found system element: {}", system.tag());
    const auto fields = collect_system_fields(system, ontap_kind_for(event));
    const XmlElement& time_created = fields[kTimeCreated];
    if (!time_created) {
        if (log.enabled_for(LogLevel::Debug))
            log.debug("No TimeCreated element found. Available children in system: {}", tag_list(system));
        return std::nullopt;
    }
    const auto system_time = time_created.attribute("SystemTime");
    if (!system_time || system_time->empty()) {
        log.debug("No SystemTime attribute found");
        return std::nullopt;
    }
    const auto time = _parse_timestamp(*system_time, log);
    if (!time) return std::nullopt;
    return EventTime{system, fields, *system_time, *time};
}

Record AuditEventProcessor::_build_event(const XmlElement& event, const EventTime& time,
                                         std::string_view source_name) const {
    const NamespaceKind ontap = ontap_kind_for(event);
    const auto& fields = time.fields;
    auto field = [&](SystemField f) { return text_of(fields[f]); };

    const auto event_id_text = field(kEventId);
    const auto event_name = field(kEventName);
    const XmlElement& source = fields[kSource];
    const auto computer_name = field(kComputer);
    const auto channel = field(kChannel);
    const XmlElement& provider = fields[kProvider];
    const auto provider_name = provider ? provider.attribute("Name") : std::nullopt;
    const auto provider_guid = provider ? provider.attribute("Guid") : std::nullopt;
    const auto version = field(kVersion);
    const auto level = field(kLevel);
    const auto computer_uuid = field(kComputerUuid);
    const XmlElement& result = fields[kResult];

    DataView data;
    if (const XmlElement event_data = find_event_data(event, ontap)) collect_event_data(event_data, ontap, data);
    const DataFields datum(data);

    const std::string_view id_text = event_id_text ? *event_id_text : std::string_view("None");
    const auto handle_id = datum[kHandleId];
    const auto object_name_data = datum[kObjectName];
    const auto new_path_data = datum[kNewPath];
    const bool is_rename = id_text == "9999" && event_name == std::string_view("Rename Object");
    const auto object_name = is_rename && new_path_data ? new_path_data : object_name_data;
    const auto file_extension = _extract_file_extension(is_rename ? new_path_data : object_name_data);
    const auto old_path = datum[kOldPath] ? datum[kOldPath] : datum[kOldObjectName];
    const auto new_path = new_path_data ? new_path_data : datum[kNewObjectName];
    const auto event_id = event_id_number(event_id_text);
    const std::optional<std::string_view> source_type =
        source ? source.text() : std::optional<std::string_view>("UNKNOWN");

    // Built in a reused buffer and then copied out, so the kept text carries no reserve slack: with
    // a million new events the slack alone would be hundreds of megabytes.
    thread_local std::string raw;
    raw.clear();
    raw += '{';
    append_member(raw, "event_id", event_id_text);
    append_member(raw, "event_name", event_name);
    append_member(raw, "source_type", source_type);
    append_member(raw, "computer_name", computer_name);
    append_member(raw, "computer_uuid", computer_uuid);
    append_member(raw, "channel", channel);
    append_member(raw, "provider_name", provider_name);
    append_member(raw, "provider_guid", provider_guid);
    append_member(raw, "version", version);
    append_member(raw, "level", level);
    raw += ", \"parsed_fields\": {";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0) raw += ", ";
        append_json_string(raw, data[i].first);
        raw += ": ";
        append_json_string(raw, data[i].second);
    }
    raw += "}}";

    std::string unique_id;
    unique_id.reserve(source_name.size() + id_text.size() + time.system_time_text.size() + 3 +
                      (handle_id ? handle_id->size() : 0));
    unique_id.append(source_name).append("_").append(id_text).append("_").append(time.system_time_text).append("_");
    if (handle_id) unique_id.append(*handle_id);

    const auto user_port = _safe_int(datum[kSubjectPort]);
    const auto file_size = _safe_int(datum[kFileSize]);
    // Appended one by one so the texts move into the record; an initializer list would copy each of them.
    Record record;
    record.reserve(std::size(kAuditEventColumns) + 1);  // room for ransomware_pattern
    record.append("unique_id", std::move(unique_id));
    record.append("time_created", time.time_created);
    record.append("event_id", event_id ? Value(*event_id) : Value());
    record.append("event_name", nullable(event_name));
    record.append("source_system", std::string(source_name));
    record.append("source_type", nullable(source_type));
    record.append("result", result ? nullable(result.text()) : Value(std::string("CLEAN")));
    record.append("computer_name", nullable(computer_name));
    record.append("computer_uuid", nullable(computer_uuid));
    record.append("channel", nullable(channel));
    record.append("provider_name", nullable(provider_name));
    record.append("provider_guid", nullable(provider_guid));
    record.append("event_version", nullable(version));
    record.append("event_level", nullable(level));
    record.append("username", nullable(datum[kSubjectUserName]));
    record.append("user_sid", nullable(datum[kSubjectUserSid]));
    record.append("domain_name", nullable(datum[kSubjectDomainName]));
    record.append("user_ip", nullable(_parse_ip(datum[kSubjectIp])));
    record.append("user_port", user_port ? Value(*user_port) : Value());
    record.append("object_type", nullable(datum[kObjectType]));
    record.append("object_name", nullable(object_name));
    record.append("file_path", nullable(_extract_file_path(object_name)));
    record.append("file_extension", nullable(file_extension));
    record.append("action_type", action_type_for(id_text));
    record.append("access_mask", nullable(datum[kAccessMask]));
    record.append("desired_access", nullable(datum[kDesiredAccess]));
    record.append("old_path", nullable(old_path));
    record.append("new_path", nullable(new_path));
    record.append("file_size", file_size ? Value(*file_size) : Value());
    record.append("security_descriptor", nullable(datum[kSecurityDescriptor]));
    record.append("handle_id", nullable(handle_id));
    record.append("raw_event_data", JsonText{std::string(raw)});
    return record;
}

std::optional<Record> AuditEventProcessor::_parse_event(const XmlElement& event, std::string_view source_name) const {
    return _parse_event(event, source_name, EventLog(logger_));
}

std::optional<Record> AuditEventProcessor::_parse_event(const XmlElement& event, std::string_view source_name,
                                                        const EventLog& log) const {
    try {
        const auto time = _locate_event_time(event, log);
        if (!time) return std::nullopt;
        return _build_event(event, *time, source_name);
    } catch (const std::exception& error) {
        log.warning("Error parsing event: {}", error.what());
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- threat rules

std::vector<Record> AuditEventProcessor::_detect_threats(const Record& event) const { return rules_.detect(event); }

std::vector<Record> AuditEventProcessor::_detect_ransomware_indicators(
    const Record& event, const std::optional<std::string>& file_path, const std::optional<std::string>& file_extension,
    const std::optional<std::string>& event_type) const {
    return rules_.ransomware_indicators(event, file_path, file_extension, event_type);
}

std::vector<Record> AuditEventProcessor::_detect_bulk_operations(const Record& event) const {
    return rules_.bulk_operations(event);
}

std::optional<Record> AuditEventProcessor::_detect_suspicious_patterns(
    const Record& event, const std::optional<std::string>& file_path) const {
    return rules_.suspicious_name(event, file_path);
}

// ---------------------------------------------------------------- one file

namespace {

struct FormResult {
    std::vector<Record> events;
    std::vector<Record> threats;
    std::int64_t found = 0, new_count = 0, skipped_count = 0;
    std::vector<EventLog::Line> lines;
};

}  // namespace

class AuditFileRun final : public AuditEventSink {
public:
    AuditFileRun(const AuditEventProcessor& processor, const Logger& logger, std::string_view source_name,
                 std::optional<TimestampTz> last_event_time)
        : processor_(processor), logger_(logger), source_name_(source_name), last_event_time_(last_event_time) {}

    bool wants(EventForm form) const override { return static_cast<int>(form) <= best_; }

    void on_event(EventForm form, const XmlElement& event) override {
        const int rank = static_cast<int>(form);
        if (rank > best_) return;
        if (rank < best_) {
            // A better form outranks everything read so far in the worse ones.
            for (int worse = rank + 1; worse < kEventFormCount; ++worse)
                forms_[static_cast<std::size_t>(worse)] = FormResult();
            best_ = rank;
        }
        read_event(forms_[static_cast<std::size_t>(rank)], event);
    }

    // The winning form's result, or none when the document held no event.
    FormResult* winner() { return best_ < kEventFormCount ? &forms_[static_cast<std::size_t>(best_)] : nullptr; }
    std::int64_t found(EventForm form) const { return forms_[static_cast<std::size_t>(form)].found; }

private:
    void read_event(FormResult& result, const XmlElement& event) {
        ++result.found;
        const EventLog log(logger_, &result.lines);
        const bool debug = log.enabled_for(LogLevel::Debug);
        if (debug) log.debug("Processing event element: {}", event.tag());

        std::optional<AuditEventProcessor::EventTime> time;
        try {
            time = processor_._locate_event_time(event, log);
        } catch (const std::exception& error) {
            log.warning("Error parsing event: {}", error.what());
        }
        if (!time) {
            log.debug("Failed to parse event element");
            return;
        }
        // An old event needs nothing beyond its time: the steady state of a running daemon.
        if (last_event_time_ && !(time->time_created > *last_event_time_)) {
            if (debug) {
                const auto id = event_id_number(text_of(time->fields[kEventId]));
                log.debug("Skipping old event: {} at {}", id ? std::to_string(*id) : std::string("None"),
                          time_for_log(time->time_created));
            }
            ++result.skipped_count;
            return;
        }
        std::optional<Record> record;
        try {
            record = processor_._build_event(event, *time, source_name_);
        } catch (const std::exception& error) {
            log.warning("Error parsing event: {}", error.what());
        }
        if (!record) {
            log.debug("Failed to parse event element");
            return;
        }
        try {
            if (debug)
                log.debug("New event: {} at {}", event_id_for_log(record->get("event_id")),
                          time_for_log(time->time_created));
            result.events.push_back(std::move(*record));
            ++result.new_count;
            for (auto& finding : processor_._detect_threats(result.events.back()))
                result.threats.push_back(std::move(finding));
        } catch (const std::exception& error) {
            log.warning("Failed to parse event: {}", error.what());
        }
    }

    const AuditEventProcessor& processor_;
    const Logger& logger_;
    std::string_view source_name_;
    std::optional<TimestampTz> last_event_time_;
    int best_ = kEventFormCount;
    std::array<FormResult, kEventFormCount> forms_;
};

std::pair<std::vector<Record>, std::vector<Record>> AuditEventProcessor::parse_audit_file(
    const std::filesystem::path& file_path, const std::string& source_name,
    std::optional<TimestampTz> last_event_time) const {
    try {
        AuditFileRun run(*this, logger_, source_name, last_event_time);
        read_audit_events(file_path, run);

        // The searches in their order of precedence; the first that finds any Event wins.
        std::int64_t total = run.found(EventForm::Windows);
        logger_.debug("Found {} events with Windows namespace", total);
        if (total == 0) {
            total = run.found(EventForm::Ontap);
            logger_.debug("Found {} events with NetApp namespace", total);
        }
        if (total == 0) {
            total = run.found(EventForm::Plain);
            logger_.debug("Found {} events without namespace", total);
        }
        if (total == 0 && run.found(EventForm::NetAppField) > 0) {
            total = run.found(EventForm::NetAppField);
            logger_.debug("Found {} events with NetApp namespace", total);
        }
        logger_.debug("Total events found in {}: {}", file_path.string(), total);

        std::pair<std::vector<Record>, std::vector<Record>> out;
        std::int64_t new_count = 0, skipped_count = 0;
        if (FormResult* winner = run.winner()) {
            for (const auto& line : winner->lines) logger_.log(line.level, line.message);
            new_count = winner->new_count;
            skipped_count = winner->skipped_count;
            out.first = std::move(winner->events);
            out.second = std::move(winner->threats);
        }
        logger_.info("📄 {}: {} new | {} skipped", file_name_of(file_path), new_count, skipped_count);
        return out;
    } catch (const std::exception& error) {
        try {
            logger_.error("Failed to parse audit file {}: {}", file_path.string(), error.what());
        } catch (...) {
        }
        return {};
    }
}

}  // namespace veyra
