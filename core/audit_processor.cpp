/*
 * Turns audit log XML into flat event records and the threat findings drawn from them.
 * parse_audit_file hands an AuditFileRun to read_audit_events, which feeds it one event element at
 * a time. For an event, _locate_event_time runs first, because its time decides whether the event
 * is new; a new one goes through _build_event and then, as a finished record, to the rules in
 * rules_. Events, findings and log lines are buffered by EventForm, and the best form that
 * occurred supplies the result. Elements are looked up under several namespaces in a fixed order
 * of preference, where a missing field becomes a null value rather than an error.
 */
#include "core/audit_processor.h"

#include <array>

#include <fmt/format.h>

#include "core/audit_conversions.h"
#include "core/json_text.h"

namespace veyra {
namespace {

constexpr std::string_view kNoNamespace;
constexpr std::string_view kWindows = kWindowsEventNamespace;

// The namespace that the lookups use for ONTAP's audit-log elements: events published in the
// field namespace are read with it standing in.
std::string_view ontap_namespace_for(const XmlElement& event) {
    // The caller's element decides. _parse_event_data has just the event data section to pass, so
    // there the section's own namespace is the one compared.
    return event.namespace_uri() == kNetAppEventNamespace ? kNetAppEventNamespace : kOntapAuditNamespace;
}

// A missing element gives the same nullopt as an element whose text() has none, so callers can
// chain a lookup straight into this without testing the element first.
std::optional<std::string_view> text_of(const XmlElement& element) {
    return element ? element.text() : std::nullopt;
}

// Copies the text into an owning string, so a record built from these values does not depend on
// the XML tree that the view points into.
Value nullable(std::optional<std::string_view> text) {
    return text ? Value(std::string(*text)) : Value();
}

// Overload for results that already own their string, such as those of _parse_ip and
// _extract_file_path.
Value nullable(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

// The size test must come first: the sizes are unsigned, so for a text shorter than the suffix the
// subtraction would wrap and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The system section: `s` or `System` without namespace at any depth, then `s` in the Windows
// namespace, then the first direct child whose name ends in "s" or "System".
XmlElement find_system(const XmlElement& event) {
    if (XmlElement e = event.find_descendant(kNoNamespace, "s")) return e;
    if (XmlElement e = event.find_descendant(kNoNamespace, "System")) return e;
    if (XmlElement e = event.find_descendant(kWindows, "s")) return e;
    for (XmlElement child = event.first_child(); child; child = child.next_sibling()) {
        // The local name leaves the namespace out, so a `System` in the Windows namespace, which
        // none of the three lookups above asks for, is found here if it is a direct child of the
        // event. The first match in document order wins.
        const std::string_view local = child.local_name();
        if (ends_with(local, "s") || ends_with(local, "System")) return child;
    }
    // An empty XmlElement tests false, which is how _locate_event_time sees that there is no
    // system section.
    return {};
}

// Without a namespace just a direct child counts, while the Windows and then the ONTAP namespace
// are searched at any depth. The first hit wins even if its text is missing, so such a field does
// not fall through to the next namespace.
XmlElement find_system_field(const XmlElement& system, std::string_view name, std::string_view ontap) {
    if (XmlElement e = system.find_child(kNoNamespace, name)) return e;
    if (XmlElement e = system.find_descendant(kWindows, name)) return e;
    return system.find_descendant(ontap, name);
}

// Adds one fallback to the usual order: a TimeCreated without namespace that is nested deeper than
// a direct child, which find_system_field does not reach.
XmlElement find_time_created(const XmlElement& system, std::string_view ontap) {
    if (XmlElement e = find_system_field(system, "TimeCreated", ontap)) return e;
    return system.find_descendant(kNoNamespace, "TimeCreated");
}

// Lists the direct children for debug messages, as in "['System', 'EventData']", or "[]" when
// there are none. A length above 1 means a tag already follows the bracket, so a comma is due.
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
    // The date takes indexes 0 to 9, so index 10 holds the separator that is replaced by a space.
    // The length test keeps the write inside a shorter text.
    std::string text = iso_text(time);
    if (text.size() > 10) text[10] = ' ';
    return text;
}

// Accepts plain digits alone: "4663" is parsed, while "-1", "0x10" or " 4663" give nullopt. The
// event then has a null event_id, but its id text as written still goes into unique_id and
// action_type.
std::optional<std::int64_t> event_id_number(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    for (char c : *text)
        if (c < '0' || c > '9') return std::nullopt;
    return parse_decimal_integer(*text);
}

// A null id prints as "None", the same word _build_event uses for a missing id text.
std::string event_id_for_log(const Value& event_id) {
    if (const auto* id = std::get_if<std::int64_t>(&event_id)) return std::to_string(*id);
    return "None";
}

// The Data elements of an event data section, in the order of preference of the lookups.
template <typename F>
void for_each_data_element(const XmlElement& event_data, std::string_view ontap, F&& visit) {
    // Direct children without namespace are preferred as a group: if there is even one, nothing
    // deeper and nothing in another namespace is visited.
    bool any = false;
    for (XmlElement child = event_data.first_child(); child; child = child.next_sibling()) {
        if (child.is(kNoNamespace, "Data")) {
            visit(child);
            any = true;
        }
    }
    if (any) return;
    // The loops below treat the nodes from the section's own index + 1 up to, but not including,
    // subtree_end as its descendants, so Data elements at any depth are reached without recursion.
    const auto end = event_data.tree()->node(event_data.index()).subtree_end;
    // The namespaces are tried one after another and the first with a hit ends the search, so one
    // section's fields are not mixed from several namespaces.
    for (const std::string_view uri : {ontap, kNoNamespace, kWindows}) {
        for (std::uint32_t i = event_data.index() + 1; i < end; ++i) {
            const XmlElement candidate(event_data.tree(), i);
            if (candidate.is(uri, "Data")) {
                visit(candidate);
                any = true;
            }
        }
        if (any) return;
    }
}

using DataView = std::vector<std::pair<std::string_view, std::string_view>>;

// Fills out with name and value views, not copies, so the event's XML tree must stay alive while
// they are in use. Callers that keep the data must copy it, as _parse_event_data does.
void collect_event_data(const XmlElement& event_data, std::string_view ontap, DataView& out) {
    for_each_data_element(event_data, ontap, [&](const XmlElement& data) {
        const auto name = data.attribute("Name");
        const auto value = data.text();
        // Unnamed and empty entries are dropped here, so a later lookup finds either real text or
        // nothing, and an empty field ends up as null in the record.
        if (!name || name->empty() || !value || value->empty()) return;
        for (auto& [existing, text] : out) {
            if (existing == *name) {
                // A repeated name keeps its first position but takes the latest value: A=1, B=2,
                // A=3 gives A=3, B=2.
                text = *value;
                return;
            }
        }
        out.emplace_back(*name, *value);
    });
}

// Each lookup goes to any depth. The ONTAP namespace comes before the Windows one here, the
// reverse of the order in find_system_field.
XmlElement find_event_data(const XmlElement& event, std::string_view ontap) {
    if (XmlElement e = event.find_descendant(kNoNamespace, "EventData")) return e;
    if (XmlElement e = event.find_descendant(ontap, "EventData")) return e;
    return event.find_descendant(kWindows, "EventData");
}

// Names are compared exactly, case included. Since collect_event_data stores neither empty values
// nor the same name twice, a hit is non-empty and unique.
std::optional<std::string_view> data_value(const DataView& data, std::string_view name) {
    for (const auto& [key, value] : data)
        if (key == name) return value;
    return std::nullopt;
}

// Expects out to start with the opening brace, so a length above 1 means a member is already there
// and a comma is needed. The name is written unescaped and must therefore be a plain literal, as
// at the calls below; the value goes through json_quote, and a missing one becomes null.
void append_member(std::string& out, std::string_view name, std::optional<std::string_view> value) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += name;
    out += "\": ";
    if (value) out += json_quote(*value);
    else out += "null";
}

std::string file_name_of(const std::filesystem::path& path) { return path.filename().string(); }

}  // namespace

// ---------------------------------------------------------------- construction

AuditEventProcessor::AuditEventProcessor(Json config, std::shared_ptr<TelegramAlerter> telegram_alerter)
    : config_(std::move(config)),
      logger_(get_logger("PS")),
      telegram_alerter_(std::move(telegram_alerter)),
      threat_config_(section(config_, "threat_detection")),
      rules_(threat_config_) {
    // The initialisers above form a chain: threat_config_ reads config_, and rules_ reads
    // threat_config_. Members are initialised in the order the class declares them, not the order
    // written here, so that declaration order has to be kept.
    logger_.set_level(parse_level_name(get_text(section(config_, "processing"), "log_level", "INFO")));
}

// The constructor takes its Json by value, so the processor works on its own copy and the caller's
// config is left as it was.
std::unique_ptr<AuditEventProcessor> create_processor(const Json& config, std::shared_ptr<TelegramAlerter> telegram_alerter) {
    return std::make_unique<AuditEventProcessor>(config, std::move(telegram_alerter));
}

// Built once, on the first call, and valid until the program ends, so handing out a reference is
// fine. std::less<> lets action_type_for search with a string_view without making a string.
const std::map<std::string, std::string, std::less<>>& AuditEventProcessor::event_mappings() {
    static const std::map<std::string, std::string, std::less<>> mappings{
        {"4656", "file_open"},  {"4659", "delete_intent"},        {"4660", "file_delete"},
        {"4663", "file_access"}, {"4907", "audit_policy_change"}, {"9999", "file_rename"},
        {"4624", "logon_success"}, {"4625", "logon_failure"},     {"4634", "logoff"},
        {"4719", "audit_policy_change"}};
    return mappings;
}

// Ids without a mapping keep their text: "4663" gives "file_access", "4670" gives "event_4670",
// and an event without an id gives "event_None".
std::string AuditEventProcessor::action_type_for(std::string_view event_id_text) {
    const auto& mappings = event_mappings();
    if (auto it = mappings.find(event_id_text); it != mappings.end()) return it->second;
    return fmt::format("event_{}", event_id_text);
}

// ---------------------------------------------------------------- conversions

std::optional<TimestampTz> AuditEventProcessor::_parse_timestamp(std::string_view text) const {
    // For callers outside a file run: this EventLog is given no line buffer, unlike the one
    // AuditFileRun makes.
    return _parse_timestamp(text, EventLog(logger_));
}

std::optional<TimestampTz> AuditEventProcessor::_parse_timestamp(std::string_view text, const EventLog& log) const {
    std::string error;
    // The parser reports failure through an empty result and the error text. The caller in
    // _locate_event_time then treats the event as having no time, so no record is built for it.
    auto value = parse_iso_timestamp(text, error);
    if (!value) log.warning("Failed to parse timestamp '{}': {}", text, error);
    return value;
}

// An accepted address is kept exactly as written, not normalised. Text that is not an address,
// such as "-", becomes null in user_ip rather than being stored.
std::optional<std::string> AuditEventProcessor::_parse_ip(std::optional<std::string_view> text) {
    if (!text || !is_valid_ip_address(*text)) return std::nullopt;
    return std::string(*text);
}

std::optional<std::int64_t> AuditEventProcessor::_safe_int(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    return parse_decimal_integer(*text);
}

// A name made up of nothing but the volume prefix gives an empty path here, not nullopt.
std::optional<std::string> AuditEventProcessor::_extract_file_path(std::optional<std::string_view> name) {
    if (!name || name->empty()) return std::nullopt;
    return std::string(strip_volume_prefix(*name));
}

// Unlike _extract_file_path, this gives nullopt when nothing is left after the volume prefix, so
// path_suffix is not called on an empty path.
std::optional<std::string> AuditEventProcessor::_extract_file_extension(std::optional<std::string_view> name) {
    if (!name || name->empty()) return std::nullopt;
    const std::string_view path = strip_volume_prefix(*name);
    if (path.empty()) return std::nullopt;
    return path_suffix(path);
}

// ---------------------------------------------------------------- one event

EventDataMap AuditEventProcessor::_parse_event_data(const XmlElement& event_data) const {
    // The views point into the XML tree, so the loop below copies each pair into strings that can
    // outlive it.
    DataView view;
    collect_event_data(event_data, ontap_namespace_for(event_data), view);
    EventDataMap out;
    out.reserve(view.size());
    for (const auto& [name, value] : view) out.emplace_back(std::string(name), std::string(value));
    return out;
}

// The cheap first half of parsing: it finds the system section, its TimeCreated element and the
// SystemTime attribute, and stops with nullopt at the first one missing. Nothing else of the event
// is read, so old events can be skipped before the costly _build_event.
std::optional<AuditEventProcessor::EventTime> AuditEventProcessor::_locate_event_time(const XmlElement& event,
                                                                                        const EventLog& log) const {
    const XmlElement system = find_system(event);
    if (!system) {
        // Arguments are evaluated before the call, so without this test the child list and the
        // serialized event would be built even when debug logging is off.
        if (log.enabled_for(LogLevel::Debug)) {
            log.debug("No system element found in event. Available children: {}", tag_list(event));
            log.debug("Event element content: {}...", event.serialize(200));
        }
        return std::nullopt;
    }
    if (log.enabled_for(LogLevel::Debug)) log.debug("Found system element: {}", system.tag());
    const XmlElement time_created = find_time_created(system, ontap_namespace_for(event));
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
    // Hands on the system section, so that _build_event need not search for it again, and the time
    // text as written, which goes into unique_id.
    return EventTime{system, *system_time, *time};
}

// The second half of parsing: it needs the system section and time found by _locate_event_time for
// the same event. Views are gathered first, then the raw JSON and the unique id, and the copies
// are made as the record is filled.
Record AuditEventProcessor::_build_event(const XmlElement& event, const EventTime& time, std::string_view source_name) const {
    const std::string_view ontap = ontap_namespace_for(event);
    const XmlElement& system = time.system;
    auto field = [&](std::string_view name) { return text_of(find_system_field(system, name, ontap)); };

    const auto event_id_text = field("EventID");
    const auto event_name = field("EventName");
    const XmlElement source = find_system_field(system, "Source", ontap);
    const auto computer_name = field("Computer");
    const auto channel = field("Channel");
    const XmlElement provider = find_system_field(system, "Provider", ontap);
    const auto provider_name = provider ? provider.attribute("Name") : std::nullopt;
    const auto provider_guid = provider ? provider.attribute("Guid") : std::nullopt;
    const auto version = field("Version");
    const auto level = field("Level");
    XmlElement uuid = system.find_child(kNoNamespace, "ComputerUUID");
    if (!uuid) uuid = system.find_descendant(ontap, "ComputerUUID");
    const auto computer_uuid = text_of(uuid);
    // Looked up as a direct child without namespace. Absent, the record's result is "CLEAN";
    // present but without text, it is null.
    const XmlElement result = system.find_child(kNoNamespace, "r");

    // Stays empty when the event has no data section, so each datum() below gives nullopt and the
    // fields become null instead of the event failing.
    DataView data;
    if (const XmlElement event_data = find_event_data(event, ontap)) collect_event_data(event_data, ontap, data);
    auto datum = [&](std::string_view name) { return data_value(data, name); };

    const std::string_view id_text = event_id_text ? *event_id_text : std::string_view("None");
    const auto handle_id = datum("HandleID");
    const auto object_name_data = datum("ObjectName");
    const auto new_path_data = datum("NewPath");
    // Both the id and the name must fit. A missing event name compares unequal, so 9999 alone is
    // not treated as a rename.
    const bool is_rename = id_text == "9999" && event_name == std::string_view("Rename Object");
    // A rename is recorded under its new name: with ObjectName /a.doc and NewPath /a.bak,
    // object_name and file_path come from /a.bak.
    const auto object_name = is_rename && new_path_data ? new_path_data : object_name_data;
    const auto file_extension = _extract_file_extension(is_rename ? new_path_data : object_name_data);
    // Two spellings are accepted for each path. An empty OldPath was already dropped by
    // collect_event_data, so it does not hide an OldObjectName.
    const auto old_path = datum("OldPath") ? datum("OldPath") : datum("OldObjectName");
    const auto new_path = new_path_data ? new_path_data : datum("NewObjectName");
    const auto event_id = event_id_number(event_id_text);
    // An absent Source gives "UNKNOWN", while a Source without text gives null.
    const std::optional<std::string_view> source_type =
        source ? source.text() : std::optional<std::string_view>("UNKNOWN");

    // The JSON text is written by hand in a fixed member order. It keeps event_id as the original
    // text, so an id that is not a number survives here although the record's event_id is null.
    // The reserve is an estimate that saves regrowth, not a limit.
    std::string raw;
    raw.reserve(256 + data.size() * 64);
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
        raw += json_quote(data[i].first);
        raw += ": ";
        raw += json_quote(data[i].second);
    }
    // The first brace closes parsed_fields, the second the whole object.
    raw += "}}";

    std::string unique_id;
    unique_id.reserve(source_name.size() + id_text.size() + time.system_time_text.size() + 40);
    // For source "nas1", id 4663 and no handle this gives "nas1_4663_2024-05-01T10:00:00Z_"; the
    // last underscore stays. The time is the attribute's text, not the parsed value, so another
    // spelling of the same instant gives another id.
    unique_id.append(source_name).append("_").append(id_text).append("_").append(time.system_time_text).append("_");
    if (handle_id) unique_id.append(*handle_id);

    const auto user_port = _safe_int(datum("SubjectPort"));
    const auto file_size = _safe_int(datum("FileSize"));
    // unique_id and raw are moved into the record and must not be read after this point. The other
    // texts are copied from their views, so the record can outlive the XML tree.
    return Record{
        {"unique_id", std::move(unique_id)},
        {"time_created", time.time_created},
        {"event_id", event_id ? Value(*event_id) : Value()},
        {"event_name", nullable(event_name)},
        {"source_system", std::string(source_name)},
        {"source_type", nullable(source_type)},
        {"result", result ? nullable(result.text()) : Value(std::string("CLEAN"))},
        {"computer_name", nullable(computer_name)},
        {"computer_uuid", nullable(computer_uuid)},
        {"channel", nullable(channel)},
        {"provider_name", nullable(provider_name)},
        {"provider_guid", nullable(provider_guid)},
        {"event_version", nullable(version)},
        {"event_level", nullable(level)},
        {"username", nullable(datum("SubjectUserName"))},
        {"user_sid", nullable(datum("SubjectUserSid"))},
        {"domain_name", nullable(datum("SubjectDomainName"))},
        {"user_ip", nullable(_parse_ip(datum("SubjectIP")))},
        {"user_port", user_port ? Value(*user_port) : Value()},
        {"object_type", nullable(datum("ObjectType"))},
        {"object_name", nullable(object_name)},
        {"file_path", nullable(_extract_file_path(object_name))},
        {"file_extension", nullable(file_extension)},
        {"action_type", action_type_for(id_text)},
        {"access_mask", nullable(datum("AccessMask"))},
        {"desired_access", nullable(datum("DesiredAccess"))},
        {"old_path", nullable(old_path)},
        {"new_path", nullable(new_path)},
        {"file_size", file_size ? Value(*file_size) : Value()},
        {"security_descriptor", nullable(datum("SecurityDescriptor"))},
        {"handle_id", nullable(handle_id)},
        {"raw_event_data", JsonText{std::move(raw)}},
    };
}

std::optional<Record> AuditEventProcessor::_parse_event(const XmlElement& event, std::string_view source_name) const {
    return _parse_event(event, source_name, EventLog(logger_));
}

// Runs both halves for one event and turns an exception into a warning and nullopt, the same
// answer as for an event without a usable time. AuditFileRun calls the halves itself because it
// compares the time in between.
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

// The path, extension and event type are handed over separately, so the caller chooses what the
// rules see beside the event.
std::vector<Record> AuditEventProcessor::_detect_ransomware_indicators(const Record& event,
                                                                       const std::optional<std::string>& file_path,
                                                                       const std::optional<std::string>& file_extension,
                                                                       const std::optional<std::string>& event_type) const {
    return rules_.ransomware_indicators(event, file_path, file_extension, event_type);
}

// Not a plain query, although it is const: the rules behind it count what they see and keep that
// from one read to the next, so passing the same event again can change later findings.
std::vector<Record> AuditEventProcessor::_detect_bulk_operations(const Record& event) const {
    return rules_.bulk_operations(event);
}

std::optional<Record> AuditEventProcessor::_detect_suspicious_patterns(const Record& event,
                                                                      const std::optional<std::string>& file_path) const {
    return rules_.suspicious_name(event, file_path);
}

// ---------------------------------------------------------------- one file

namespace {

// What one event form has produced so far. found counts each element that was read, including
// those that failed to parse, so it can exceed new_count plus skipped_count.
struct FormResult {
    std::vector<Record> events;
    std::vector<Record> threats;
    std::int64_t found = 0, new_count = 0, skipped_count = 0;
    // Held back until the form is known to have won, so a document read in several forms does not
    // log events whose results are thrown away.
    std::vector<EventLog::Line> lines;
};

}  // namespace

// Receives the events of one file and keeps the results of the best form. A form's rank is its
// enum value, and a lower one is better. Use one object per file: the counts and the rank are not
// reset.
class AuditFileRun final : public AuditEventSink {
public:
    // The processor, the logger and the characters behind source_name are referenced, not copied,
    // so they must outlive the run. Without a last_event_time no event counts as old.
    AuditFileRun(const AuditEventProcessor& processor, const Logger& logger, std::string_view source_name,
                 std::optional<TimestampTz> last_event_time)
        : processor_(processor), logger_(logger), source_name_(source_name), last_event_time_(last_event_time) {}

    // Equal rank is wanted too, so further events of the current form are read. With best_ at 1,
    // form 2 is refused while form 0 can still take over.
    bool wants(EventForm form) const override { return static_cast<int>(form) <= best_; }

    void on_event(EventForm form, const XmlElement& event) override {
        const int rank = static_cast<int>(form);
        // Repeats the test in wants(), so an event of a worse form is ignored even if it is
        // delivered anyway.
        if (rank > best_) return;
        if (rank < best_) {
            // A better form outranks everything read so far in the worse ones.
            for (int worse = rank + 1; worse < kEventFormCount; ++worse) forms_[static_cast<std::size_t>(worse)] = FormResult();
            best_ = rank;
        }
        read_event(forms_[static_cast<std::size_t>(rank)], event);
    }

    // The winning form's result, or none when the document held no event.
    FormResult* winner() { return best_ < kEventFormCount ? &forms_[static_cast<std::size_t>(best_)] : nullptr; }
    // Once reading is done at most one form has a count above zero: a better form clears the worse
    // ones, and these are not read afterwards.
    std::int64_t found(EventForm form) const { return forms_[static_cast<std::size_t>(form)].found; }

private:
    // Takes one event through time, age check, record and rules. Exceptions are caught at each
    // step, so one bad event costs a warning and the rest of the file is still read.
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
                // The id is looked up just for this message, which is why it sits inside the debug
                // test.
                const auto id = event_id_number(text_of(find_system_field(time->system, "EventID", ontap_namespace_for(event))));
                log.debug("Skipping old event: {} at {}", id ? std::to_string(*id) : std::string("None"),
                          time_for_log(time->time_created));
            }
            // An event at exactly the last time counts as old: with 10:00:00 as the last time, one
            // at 10:00:00 is skipped and one at 10:00:01 goes on. Skipped events do not reach the
            // threat rules.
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
                log.debug("New event: {} at {}", event_id_for_log(record->get("event_id")), time_for_log(time->time_created));
            // The record is moved, so the debug line has to come before this and the rules below
            // read it back from the vector.
            result.events.push_back(std::move(*record));
            // Counted before the rules run, so if they throw, the event stays in the result and in
            // the count and just its findings are lost.
            ++result.new_count;
            for (auto& finding : processor_._detect_threats(result.events.back())) result.threats.push_back(std::move(finding));
        } catch (const std::exception& error) {
            log.warning("Failed to parse event: {}", error.what());
        }
    }

    const AuditEventProcessor& processor_;
    const Logger& logger_;
    std::string_view source_name_;
    std::optional<TimestampTz> last_event_time_;
    // The best rank seen so far. kEventFormCount is one past the last form and means that no event
    // has arrived yet, which winner() reports as null.
    int best_ = kEventFormCount;
    std::array<FormResult, kEventFormCount> forms_;
};

// Returns the new events and their findings. Each event is compared with the last_event_time
// passed in, not with its neighbours, so the order within the file does not matter. On a
// std::exception the result is an empty pair, without the events collected until then; the error
// in the log is what tells this from a file with nothing new.
std::pair<std::vector<Record>, std::vector<Record>> AuditEventProcessor::parse_audit_file(
    const std::filesystem::path& file_path, const std::string& source_name,
    std::optional<TimestampTz> last_event_time) const {
    try {
        AuditFileRun run(*this, logger_, source_name, last_event_time);
        read_audit_events(file_path, run);

        // The searches in their order of precedence; the first that finds any Event wins.
        std::int64_t total = run.found(EventForm::Windows);
        // The counts are those left after the run, so a form that a better one displaced shows 0
        // here even if its events were seen first.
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
            // Replays the winning form's buffered lines at their own levels, in the order they
            // were made, after the count lines above.
            for (const auto& line : winner->lines) logger_.log(line.level, line.message);
            new_count = winner->new_count;
            skipped_count = winner->skipped_count;
            out.first = std::move(winner->events);
            out.second = std::move(winner->threats);
        }
        logger_.info("📄 {}: {} new | {} skipped", file_name_of(file_path), new_count, skipped_count);
        return out;
    } catch (const std::exception& error) {
        // Building or writing the message can throw as well. Swallowing that here keeps the
        // exception from leaving through the handler, so the caller still gets the empty pair.
        try {
            logger_.error("Failed to parse audit file {}: {}", file_path.string(), error.what());
        } catch (...) {
        }
        return {};
    }
}

}  // namespace veyra
