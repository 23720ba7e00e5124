/*
 * Turns an audit file, XML or EVTX, into AuditEvent records with their threat findings.
 * AuditReader::read picks the format and lets the matching parser feed an AuditFileRun, which
 * keeps the best event form met, drops old events, builds and judges the new ones and hands them
 * to the caller's sink in groups. Groups can be handed out before the read is known to succeed, so
 * a sink must be able to undo them when on_discard is called. An XML read can resume at a byte
 * offset and reports a new position; an EVTX read covers the whole file. The sink's own errors
 * reach the caller of read, while other standard exceptions are logged and end in a summary that
 * is not marked as read.
 */
#include "core/analysis/audit_reader.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>

#include "core/analysis/audit_conversions.h"
#include "core/analysis/audit_evtx_reader.h"
#include "core/analysis/audit_file_position.h"
#include "core/analysis/audit_xml_reader.h"
#include "core/analysis/threat_rules.h"
#include "core/base/json_text.h"
#include "core/base/logging.h"
#include "core/base/owned_fd.h"

namespace veyra {
namespace {

// An absent element and an element without text both give nothing, so the lookups need no test of
// their own.
std::optional<std::string_view> text_of(const XmlElement& element) { return element ? element.text() : std::nullopt; }

// The namespace that the lookups use for ONTAP's audit-log elements: events published in the
// field namespace are read with it standing in.
NamespaceKind ontap_kind_for(const XmlElement& event) {
    // An event in the Windows namespace or in none gets Ontap here, so elements in ONTAP's
    // namespace are still found inside it.
    return event.namespace_kind() == NamespaceKind::NetAppField ? NamespaceKind::NetAppField : NamespaceKind::Ontap;
}

// The system section: `s` without namespace at any depth, then `System` without namespace, then
// `s` in the Windows namespace, then the first direct child whose name ends in "s" or "System";
// one walk over the event finds the first of each.
XmlElement find_system(const XmlElement& event) {
    // The slots stand in order of preference, the best first. An `s` without namespace outranks
    // them all and is returned on sight; the others must wait for the end of the walk, as a better
    // one may still come.
    std::array<XmlElement, 3> found{};
    const XmlTree& tree = *event.tree();
    // A node's descendants take the indexes from its own plus one up to subtree_end, so a plain
    // loop visits the subtree in document order without recursion.
    const auto end = tree.node(event.index()).subtree_end;
    for (std::uint32_t i = event.index() + 1; i < end; ++i) {
        const XmlElement candidate(&tree, i);
        const std::string_view local = candidate.local_name();
        const NamespaceKind kind = candidate.namespace_kind();
        if (kind == NamespaceKind::None && local == "s") return candidate;
        if (!found[0] && kind == NamespaceKind::None && local == "System") found[0] = candidate;
        if (!found[1] && kind == NamespaceKind::Windows && local == "s") found[1] = candidate;
        // The parent test limits this loose match to direct children. It is also the slot that
        // takes a `System` element in the Windows namespace, which the tests above do not accept;
        // `EventData` ends in neither text and is passed over.
        if (!found[2] && tree.node(i).parent == event.index() && (local.ends_with("s") || local.ends_with("System")))
            found[2] = candidate;
    }
    for (const XmlElement& e : found)
        if (e) return e;
    return {};
}

// The values index both the names in system_field_of and the SystemElements array, so a new field
// must be added at the same place in the enum and in the names.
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
    // Names outside the list give -1, and collect_system_fields passes over them.
    return -1;
}

using SystemElements = std::array<XmlElement, kSystemFieldCount>;

// The elements of the system fields, each found by its lookups in order of preference: a direct
// child without namespace; then at any depth in the Windows namespace; then at any depth in
// ONTAP's (ComputerUUID skips the Windows one; TimeCreated adds any depth without namespace; `r`
// takes the direct child only). One walk over the section ranks every candidate.
SystemElements collect_system_fields(const XmlElement& system, NamespaceKind ontap) {
    SystemElements element{};
    std::array<int, kSystemFieldCount> rank;
    // 99 stands for "nothing found yet" and is worse than the ranks 0 to 3 given below.
    rank.fill(99);
    const XmlTree& tree = *system.tree();
    const auto end = tree.node(system.index()).subtree_end;
    for (std::uint32_t i = system.index() + 1; i < end; ++i) {
        const XmlElement candidate(&tree, i);
        const int f = system_field_of(candidate.local_name());
        if (f < 0) continue;
        const NamespaceKind kind = candidate.namespace_kind();
        // A candidate that fits no lookup keeps 99 and is not stored, since 99 is not below 99.
        // That is how a ComputerUUID in the Windows namespace is left out.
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
        // The strict comparison keeps the first of two equally ranked elements. A `Computer` in
        // the Windows namespace (rank 1) is replaced by a later direct child without namespace
        // (rank 0), but not by a second one of rank 1.
        if (r < rank[slot]) {
            rank[slot] = r;
            element[slot] = candidate;
        }
    }
    return element;
}

std::string tag_list(const XmlElement& element) {
    // Direct children only, written as "['System', 'EventData']"; an element without children
    // gives "[]".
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
    // Index 10 is the character right after the ten of the date, the separator between date and
    // time.
    if (text.size() > 10) text[10] = ' ';
    return text;
}

// Stricter than the number lambda in build_event: a sign, a space or a hexadecimal prefix makes
// the number absent, while the EventID text itself is still used for the unique id and the action
// type.
std::optional<std::int64_t> event_id_number(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    for (char c : *text)
        if (c < '0' || c > '9') return std::nullopt;
    return parse_decimal_integer(*text);
}

// The Data elements of an event data section, in the order of preference of the lookups.
template <typename F>
void for_each_data_element(const XmlElement& event_data, NamespaceKind ontap, F&& visit) {
    // Set as soon as an element is visited, even when the visitor then ignores it for want of a
    // name or value. The deeper search below is therefore a replacement for missing direct
    // children, not an addition to them.
    bool any = false;
    for (XmlElement child = event_data.first_child(); child; child = child.next_sibling()) {
        if (child.namespace_kind() == NamespaceKind::None && child.local_name() == "Data") {
            visit(child);
            any = true;
        }
    }
    if (any) return;
    const auto end = event_data.tree()->node(event_data.index()).subtree_end;
    // One full pass per namespace, stopping after the first that yields something, so Data
    // elements of different namespaces are not mixed. None appears again because the loop above
    // saw direct children only.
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

// Gathers the named values as views, not copies, so the result must not outlive the texts of the
// parsed event.
void collect_event_data(const XmlElement& event_data, NamespaceKind ontap, DataView& out) {
    for_each_data_element(event_data, ontap, [&](const XmlElement& data) {
        const auto name = data.attribute("Name");
        const auto value = data.text();
        // A Data element without a value is treated as absent. It does not blank an earlier value
        // of the same name, and its column stays null.
        if (!name || name->empty() || !value || value->empty()) return;
        // A repeated name keeps its first place and takes the last value: ObjectName=a,
        // HandleID=1, ObjectName=b becomes ObjectName=b, HandleID=1. The raw JSON relies on this
        // to hold each name once and in document order.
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
        // The preferred kind ends the walk at once, while the two fallbacks keep the first of
        // their kind until the whole event has been seen.
        if (kind == NamespaceKind::None) return candidate;
        if (!found[0] && kind == ontap) found[0] = candidate;
        if (!found[1] && kind == NamespaceKind::Windows) found[1] = candidate;
    }
    // The result is an empty element when neither was found; the caller tests for that.
    return found[0] ? found[0] : found[1];
}

// The values index the names in DataFields, so both lists must keep the same order.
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
        // Names are compared exactly, case included. A name outside the list gets no column here
        // but still appears under parsed_fields in the raw JSON.
        for (const auto& [name, text] : data) {
            for (std::size_t f = 0; f < names.size(); ++f) {
                if (names[f] == name) {
                    value[f] = text;
                    // The names in the table are distinct, so one data name can fill one slot at
                    // most.
                    break;
                }
            }
        }
    }
    std::optional<std::string_view> operator[](DataField f) const { return value[static_cast<std::size_t>(f)]; }
};

void append_member(std::string& out, std::string_view name, std::optional<std::string_view> value) {
    // The buffer must already hold its opening brace: a size of 1 means that no member precedes
    // this one and no comma is due. The member name is written unescaped, so it has to be a plain
    // literal; the value goes through append_json_string.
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

std::string id_for_log(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : "None"; }

// Buffers reused from event to event, so building an event allocates only the event's own texts.
struct EventScratch {
    // These are views into the event being built, so they must be cleared before the next event is
    // read into the same scratch.
    DataView data;
    std::string raw;
    std::string unique_id;
    std::string action_type;
    std::string file_extension;
};

// What the reader found of an event's time before deciding whether it is new.
struct EventTime {
    XmlElement system;
    SystemElements fields;
    // The time as the file spells it, kept beside the parsed value because the unique id is made
    // from this text.
    std::string_view system_time_text;
    TimestampTz time_created;
};

std::optional<TimestampTz> parse_timestamp_logged(std::string_view text, const Logger& log) {
    std::string error;
    auto value = parse_iso_timestamp(text, error);
    if (!value) log.warning("Failed to parse timestamp '{}': {}", text, error);
    return value;
}

// Finds what the time filter needs and nothing more, so that old events cost little. A missing
// system section, TimeCreated element or SystemTime attribute is told at DEBUG; a time that does
// not parse gets a WARNING. The run counts these events as malformed in either case.
std::optional<EventTime> locate_event_time(const XmlElement& event, const Logger& log) {
    const XmlElement system = find_system(event);
    if (!system) {
        // The level is asked first because tag_list and serialize would build their strings even
        // when the line is not written.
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
    const auto time = parse_timestamp_logged(*system_time, log);
    if (!time) return std::nullopt;
    // The elements found go along with the time, so build_event does not search the system section
    // again.
    return EventTime{system, fields, *system_time, *time};
}

// The view returned points into scratch and holds until scratch is next written; a missing or
// empty name, or one with nothing left after the volume prefix, has no extension.
std::optional<std::string_view> extension_of(std::optional<std::string_view> name, std::string& scratch) {
    if (!name || name->empty()) return std::nullopt;
    const std::string_view path = strip_volume_prefix(*name);
    if (path.empty()) return std::nullopt;
    scratch = path_suffix(path);
    return scratch;
}

// Fills one event in three steps: it looks up the texts, writes the derived ones (raw JSON, unique
// id, extension, action type) into scratch, and hands them all to assign_texts at the end. Most
// values are views until then, so scratch and the parsed event must stay unchanged in between. The
// caller drops the event when an exception comes out of this.
void build_event(const XmlElement& event, const EventTime& time, std::string_view source_name, EventScratch& scratch,
                 AuditEvent& out) {
    const NamespaceKind ontap = ontap_kind_for(event);
    const auto& fields = time.fields;
    auto field = [&](SystemField f) { return text_of(fields[f]); };

    const auto event_id_text = field(kEventId);
    const auto event_name = field(kEventName);
    const XmlElement& source = fields[kSource];
    const XmlElement& provider = fields[kProvider];
    const XmlElement& result = fields[kResult];
    // The provider is described by attributes, not by element text, so it does not go through the
    // field lambda.
    const auto provider_name = provider ? provider.attribute("Name") : std::nullopt;
    const auto provider_guid = provider ? provider.attribute("Guid") : std::nullopt;
    // The default stands in for a missing element only; a Source element that is present gives its
    // own text, even when there is none. The result column further down follows the same pattern
    // with its own default.
    const std::optional<std::string_view> source_type =
        source ? source.text() : std::optional<std::string_view>("UNKNOWN");

    // Cleared even when the event has no EventData; otherwise the previous event's values would be
    // taken for this one's.
    scratch.data.clear();
    if (const XmlElement event_data = find_event_data(event, ontap))
        collect_event_data(event_data, ontap, scratch.data);
    const DataFields datum(scratch.data);

    // An event without EventID carries "None" in its unique id and gets the action type
    // "event_None", while the raw JSON, written from event_id_text, has null.
    const std::string_view id_text = event_id_text ? *event_id_text : std::string_view("None");
    const auto handle_id = datum[kHandleId];
    const auto object_name_data = datum[kObjectName];
    const auto new_path_data = datum[kNewPath];
    // Both the number and the name must match. For such an event the object is the file under its
    // new name, so NewPath replaces ObjectName when it is there; an absent event name compares
    // unequal.
    const bool is_rename = id_text == "9999" && event_name == std::string_view("Rename Object");
    const auto object_name = is_rename && new_path_data ? new_path_data : object_name_data;
    const auto subject_ip = datum[kSubjectIp];

    // The JSON is written by hand into a reused buffer. The top-level members are fixed in order,
    // and parsed_fields holds all the collected pairs, as in {"event_id": "4663", ...,
    // "parsed_fields": {"HandleID": "1c"}}.
    std::string& raw = scratch.raw;
    raw.clear();
    raw += '{';
    append_member(raw, "event_id", event_id_text);
    append_member(raw, "event_name", event_name);
    append_member(raw, "source_type", source_type);
    append_member(raw, "computer_name", field(kComputer));
    append_member(raw, "computer_uuid", field(kComputerUuid));
    append_member(raw, "channel", field(kChannel));
    append_member(raw, "provider_name", provider_name);
    append_member(raw, "provider_guid", provider_guid);
    append_member(raw, "version", field(kVersion));
    append_member(raw, "level", field(kLevel));
    raw += ", \"parsed_fields\": {";
    for (std::size_t i = 0; i < scratch.data.size(); ++i) {
        // The comma test of append_member looks at the whole buffer, which is no longer short
        // here, so the nested object keeps track of its own first member.
        if (i > 0) raw += ", ";
        append_json_string(raw, scratch.data[i].first);
        raw += ": ";
        append_json_string(raw, scratch.data[i].second);
    }
    raw += "}}";

    std::string& unique_id = scratch.unique_id;
    unique_id.clear();
    // The form is source_id_time_handle, for example "nas1_4663_2024-05-01T10:00:00Z_1c"; without
    // a handle it ends in the underscore. read_one compares these ids with stored ones, so a
    // change of form would make stored events at the newest time look new.
    unique_id.append(source_name).append("_").append(id_text).append("_").append(time.system_time_text).append("_");
    if (handle_id) unique_id.append(*handle_id);

    const auto event_id = event_id_number(event_id_text);
    const auto number = [](std::optional<std::string_view> text) -> std::optional<std::int64_t> {
        if (!text || text->empty()) return std::nullopt;
        return parse_decimal_integer(*text);
    };

    // Columns that are not set below stay empty, which is how an absent value is expressed.
    AuditEvent::Texts texts{};
    const auto set = [&texts](AuditColumn column, std::optional<std::string_view> value) {
        texts[static_cast<std::size_t>(column)] = value;
    };
    set(AuditColumn::unique_id, unique_id);
    set(AuditColumn::event_name, event_name);
    set(AuditColumn::source_system, source_name);
    set(AuditColumn::source_type, source_type);
    set(AuditColumn::result, result ? result.text() : std::optional<std::string_view>("CLEAN"));
    set(AuditColumn::computer_name, field(kComputer));
    set(AuditColumn::computer_uuid, field(kComputerUuid));
    set(AuditColumn::channel, field(kChannel));
    set(AuditColumn::provider_name, provider_name);
    set(AuditColumn::provider_guid, provider_guid);
    set(AuditColumn::event_version, field(kVersion));
    set(AuditColumn::event_level, field(kLevel));
    set(AuditColumn::username, datum[kSubjectUserName]);
    set(AuditColumn::user_sid, datum[kSubjectUserSid]);
    set(AuditColumn::domain_name, datum[kSubjectDomainName]);
    // A text that is no valid address leaves the column empty; the raw JSON still shows it under
    // parsed_fields.
    if (subject_ip && is_valid_ip_address(*subject_ip)) set(AuditColumn::user_ip, subject_ip);
    set(AuditColumn::object_type, datum[kObjectType]);
    set(AuditColumn::object_name, object_name);
    // The object_name column keeps the name as the event gave it, and file_path holds it without
    // the volume prefix.
    if (object_name && !object_name->empty()) set(AuditColumn::file_path, strip_volume_prefix(*object_name));
    set(AuditColumn::file_extension,
        extension_of(is_rename ? new_path_data : object_name_data, scratch.file_extension));
    set(AuditColumn::action_type, action_type_of(id_text, scratch.action_type));
    set(AuditColumn::access_mask, datum[kAccessMask]);
    set(AuditColumn::desired_access, datum[kDesiredAccess]);
    set(AuditColumn::old_path, datum[kOldPath] ? datum[kOldPath] : datum[kOldObjectName]);
    set(AuditColumn::new_path, new_path_data ? new_path_data : datum[kNewObjectName]);
    set(AuditColumn::security_descriptor, datum[kSecurityDescriptor]);
    set(AuditColumn::handle_id, handle_id);
    set(AuditColumn::raw_event_data, raw);

    out.time_created = time.time_created;
    out.event_id = event_id;
    out.user_port = number(datum[kSubjectPort]);
    out.file_size = number(datum[kFileSize]);
    // The views gathered in texts are used here, after the last write to scratch: growing one of
    // its strings earlier could have left a view pointing at freed memory.
    out.assign_texts(texts);
}

// Thrown through the XML parser once the sink's own error is kept, so that it reaches the caller
// as it was rather than as a failure to read the file.
struct SinkFailed {};

// Counts the Event elements of each form: the DEBUG lines name the counts before any event's lines.
class FormCounter final : public AuditEventSink {
public:
    // Accepts all forms, since the counts are compared with each other only after the pass.
    bool wants(EventForm) const override { return true; }
    void on_event(EventForm form, const XmlElement&) override { ++found[static_cast<std::size_t>(form)]; }
    std::array<std::int64_t, kEventFormCount> found{};
};

}  // namespace

const std::map<std::string, std::string, std::less<>>& event_mappings() {
    // Built on the first call and kept until the program ends, so action_type_of may return views
    // into it. The transparent comparator std::less<> allows lookups by string_view without making
    // a string.
    static const std::map<std::string, std::string, std::less<>> mappings{
        {"4656", "file_open"},          {"4659", "delete_intent"},       {"4660", "file_delete"},
        {"4663", "file_access"},        {"4907", "audit_policy_change"}, {"9999", "file_rename"},
        {"4624", "logon_success"},      {"4625", "logon_failure"},       {"4634", "logoff"},
        {"4719", "audit_policy_change"}};
    return mappings;
}

// The result points either into the table or into scratch, so it is good only until scratch is
// changed.
std::string_view action_type_of(std::string_view event_id_text, std::string& scratch) {
    const auto& mappings = event_mappings();
    if (auto it = mappings.find(event_id_text); it != mappings.end()) return it->second;
    scratch.assign("event_").append(event_id_text);
    return scratch;
}

// One read of one file: the events of the best namespace form met so far, handed out in groups.
class AuditFileRun final : public AuditEventSink {
public:
    AuditFileRun(const AuditReader& reader, std::string_view source_name, const AuditReadRequest& request,
                 AuditGroupSink& sink, std::size_t batch_size, std::optional<EventForm> only_form)
        : reader_(reader),
          log_(reader.logger_),
          source_name_(source_name),
          last_event_time_(request.resume ? std::nullopt : request.after),
          stored_at_last_(request.resume ? std::nullopt : request.stored_at_after),
          sink_(sink),
          batch_size_(std::max<std::size_t>(batch_size, 1)),
          only_form_(only_form) {
        // A batch size of 0 has become 1 by now. The cap keeps a very large batch size from
        // reserving memory for events that may not come; the vector still grows past 4096 when
        // needed.
        events_.reserve(std::min<std::size_t>(batch_size_, 4096));
    }

    bool wants(EventForm form) const override {
        // A lower enumerator is the better form. best_ starts one past the last, so at first every
        // form is wanted, and after that the best one met and those above it. A form fixed
        // beforehand replaces this rule.
        return only_form_ ? form == *only_form_ : static_cast<int>(form) <= best_;
    }

    void on_event(EventForm form, const XmlElement& event) override {
        // Asked again here, so an event of a worse form is dropped even when the parser did not
        // ask first.
        if (!wants(form)) return;
        const int rank = static_cast<int>(form);
        if (rank < best_) {
            // A better form outranks everything read so far in a worse one.
            if (best_ < kEventFormCount) discard();
            // Raised before the event is read, so that events of the worse form are refused from
            // here on. Plain events followed by a Windows one lose their counts and groups, and
            // the read continues with Windows events alone.
            best_ = rank;
        }
        read_event(event);
    }

    // Hands out the last group once the whole document has been read.
    void finish() { deliver(); }

    // Voids everything read so far: a better form outranks it, or the read failed.
    void discard() {
        events_.clear();
        findings_.clear();
        // The counters go back to zero as well, so the summary speaks of the kept form only.
        new_count_ = skipped_count_ = malformed_count_ = 0;
        // The sink hears of it only when it has received a group. The flag is lowered before the
        // call, so a later discard does not repeat it for the same groups.
        if (std::exchange(delivered_, false)) call_sink([this] { sink_.on_discard(); });
    }

    std::int64_t new_count() const { return new_count_; }
    std::int64_t skipped_count() const { return skipped_count_; }
    std::int64_t malformed_count() const { return malformed_count_; }
    // The form of the events kept, once one was met.
    std::optional<EventForm> form() const {
        // When no event was met, the form fixed beforehand is returned. A resumed read that finds
        // nothing new thus stores the form it was given.
        if (best_ < kEventFormCount) return static_cast<EventForm>(best_);
        return only_form_;
    }
    const std::exception_ptr& sink_error() const { return sink_error_; }

private:
    template <typename F>
    void call_sink(F&& call) {
        try {
            call();
        } catch (...) {
            // SinkFailed does not derive from std::exception, so the handlers for bad events and
            // failed reads in this class do not swallow it; AuditReader::read rethrows the error
            // kept here.
            sink_error_ = std::current_exception();
            throw SinkFailed{};
        }
    }

    void deliver() {
        // An empty group is not handed out, so a read without new events makes no on_group call.
        if (events_.empty()) return;
        call_sink([this] { sink_.on_group(events_, findings_); });
        delivered_ = true;
        // The sink may have moved the elements out, as Collector does, so what is left is dropped.
        // Clearing keeps the vector's capacity for the next group.
        events_.clear();
        findings_.clear();
    }

    void read_event(const XmlElement& event) {
        read_one(event);
        // Reported after skipped and malformed events too, so a long stretch of old events still
        // shows progress to the sink.
        call_sink([this] { sink_.on_progress(); });
    }

    // Takes one event through the filter, the build and the rules, and adds to exactly one of the
    // three counters. Time comes first because it is cheap; build and rules are spent on events
    // that pass it. A failure stays with its event, except one from the sink, which ends the read.
    void read_one(const XmlElement& event) {
        const bool debug = log_.enabled_for(LogLevel::Debug);
        if (debug) log_.debug("Processing event element: {}", event.tag());

        std::optional<EventTime> time;
        try {
            time = locate_event_time(event, log_);
        } catch (const std::exception& error) {
            // An exception leaves time empty, so the event is counted as malformed just below,
            // like one without a time.
            log_.warning("Error parsing event: {}", error.what());
        }
        if (!time) {
            log_.debug("Failed to parse event element");
            ++malformed_count_;
            return;
        }
        // Uses the located time and not the built event, because one of its two callers has
        // already removed that event from the group.
        const auto skip = [&] {
            if (debug)
                log_.debug("Skipping old event: {} at {}", id_for_log(event_id_number(text_of(time->fields[kEventId]))),
                           time_for_log(time->time_created));
            ++skipped_count_;
        };
        // An old event needs nothing beyond its time.
        if (last_event_time_ && (*last_event_time_ > time->time_created ||
                                 (!stored_at_last_ && *last_event_time_ == time->time_created)))
            return skip();
        // Two events can share a microsecond: one at the newest stored time is old only when stored.
        const bool at_last = last_event_time_ && *last_event_time_ == time->time_created;
        // Built in place at the end of the group to avoid a move. The reference is good until the
        // group next grows, shrinks or is delivered.
        AuditEvent& built = events_.emplace_back();
        try {
            build_event(event, *time, source_name_, scratch_, built);
        } catch (const std::exception& error) {
            // Removes the half-built event, so the sink does not receive it.
            events_.pop_back();
            log_.warning("Error parsing event: {}", error.what());
            log_.debug("Failed to parse event element");
            ++malformed_count_;
            return;
        }
        // The unique id is known only once the event is built, hence this second test. at_last
        // implies that stored_at_last_ is present, as the filter above has otherwise returned
        // already. With a newest time of 10:00:00 and stored id A, event A at 10:00:00 is skipped
        // and event B at the same time is kept.
        if (at_last && std::find(stored_at_last_->begin(), stored_at_last_->end(), built.unique_id().value_or("")) !=
                           stored_at_last_->end()) {
            events_.pop_back();
            return skip();
        }
        try {
            if (debug) log_.debug("New event: {} at {}", id_for_log(built.event_id), time_for_log(time->time_created));
            // Counted before the rules run, so a rule that throws does not change the count.
            ++new_count_;
            // A rule that fails loses that event's findings only; the event stays.
            auto findings = reader_.rules_.detect(built);
            // Findings are kept in a list of their own: one event may add none or several, so
            // positions in the two lists do not correspond.
            for (auto& finding : findings) findings_.push_back(std::move(finding));
        } catch (const std::exception& error) {
            log_.warning("Failed to parse event: {}", error.what());
        }
        // With a batch size of 2 the second new event sends the group, and a third waits for
        // finish().
        if (events_.size() >= batch_size_) deliver();
    }

    const AuditReader& reader_;
    const Logger& log_;
    // A view, like the reference members around it, so the source name, the reader and the sink
    // must outlive the run.
    std::string_view source_name_;
    std::optional<TimestampTz> last_event_time_;
    // Ids stored at the newest time. When absent, events at exactly that time are taken as old
    // without being built.
    std::optional<std::vector<std::string>> stored_at_last_;
    AuditGroupSink& sink_;
    std::size_t batch_size_;
    std::optional<EventForm> only_form_;
    int best_ = kEventFormCount;
    std::vector<AuditEvent> events_;
    std::vector<ThreatRecord> findings_;
    std::int64_t new_count_ = 0;
    std::int64_t skipped_count_ = 0;
    std::int64_t malformed_count_ = 0;
    // True while the sink holds groups of this run that a discard would have to void.
    bool delivered_ = false;
    std::exception_ptr sink_error_;
    EventScratch scratch_;
};

AuditReader::AuditReader(const Logger& logger, const ThreatRules& rules) : logger_(logger), rules_(rules) {}

AuditFileSummary AuditReader::read(const std::filesystem::path& file_path, std::string_view source_name,
                                   std::optional<TimestampTz> last_event_time, AuditGroupSink& sink,
                                   std::size_t batch_size, AuditFormat format) const {
    // Neither a position nor stored ids are set, so the whole file is read and an event at exactly
    // last_event_time counts as old.
    AuditReadRequest request;
    request.after = last_event_time;
    return read(file_path, source_name, request, sink, batch_size, format);
}

namespace {

// The DEBUG lines that name the events of each form, in their order of precedence; the first form
// that has any wins. Nothing when the document holds no event (as far as it could be read). feed
// hands the document's events to the counter and tells whether it read to the end.
std::optional<EventForm> count_forms(const Logger& logger, const std::filesystem::path& file_path,
                                     const std::function<bool(AuditEventSink&)>& feed, bool& any_event) {
    FormCounter counter;
    // False when the pass stopped before the end, so that a count of zero does not prove the
    // document empty.
    const bool complete = feed(counter);
    const auto found = [&](EventForm form) { return counter.found[static_cast<std::size_t>(form)]; };
    std::optional<EventForm> only_form;
    std::int64_t total = found(EventForm::Windows);
    logger.debug("Found {} events with Windows namespace", total);
    if (total > 0) only_form = EventForm::Windows;
    // A form is looked at only when the better ones had no events, so total ends as the count of
    // the winning form alone.
    if (total == 0) {
        total = found(EventForm::Ontap);
        logger.debug("Found {} events with NetApp namespace", total);
        if (total > 0) only_form = EventForm::Ontap;
    }
    if (total == 0) {
        total = found(EventForm::Plain);
        logger.debug("Found {} events without namespace", total);
        if (total > 0) only_form = EventForm::Plain;
    }
    // This form gets a line only when it has events, unlike the three before it, which report a
    // zero as well.
    if (total == 0 && found(EventForm::NetAppField) > 0) {
        total = found(EventForm::NetAppField);
        logger.debug("Found {} events with NetApp namespace", total);
        only_form = EventForm::NetAppField;
    }
    logger.debug("Total events found in {}: {}", file_path.string(), total);
    // Past a bad event the count stops, while the read goes on.
    any_event = total > 0 || !complete;
    return only_form;
}

}  // namespace

AuditFileSummary AuditReader::read_evtx_file(const std::filesystem::path& file_path, std::string_view source_name,
                                             const AuditReadRequest& request, AuditGroupSink& sink,
                                             std::size_t batch_size, std::optional<AuditFileRun>& run) const {
    // An EVTX log is rewritten chunk by chunk, so it has no byte position to resume from: it is read
    // whole with the time filter. The counting pass at DEBUG reads it once more; its damaged chunks
    // are reported once.
    AuditReadRequest whole = request;
    // Removing the position also brings back the time filter, which AuditFileRun ignores for a
    // resumed read.
    whole.resume.reset();
    std::optional<EventForm> only_form;
    bool any_event = true;
    if (logger_.enabled_for(LogLevel::Debug)) {
        // A logger of its own with the same name, so raising the level silences this pass without
        // touching logger_.
        Logger quiet(logger_.name());
        quiet.set_level(LogLevel::Critical);
        const auto feed = [&](AuditEventSink& counter) {
            read_evtx_events(file_path, counter, quiet);
            // A return means that the log was read through, damaged chunks having been passed
            // over; a file that is no event log leaves by exception.
            return true;
        };
        only_form = count_forms(logger_, file_path, feed, any_event);
    }
    // The run is made in the caller's optional, so that read can still discard it or fetch the
    // sink's error after an exception has left this function.
    run.emplace(*this, source_name, whole, sink, batch_size, only_form);
    if (any_event) read_evtx_events(file_path, *run, logger_);
    run->finish();
    // The position is left empty, so the next read again depends on the time filter.
    AuditFileSummary summary;
    summary.read = true;
    summary.new_count = run->new_count();
    summary.skipped_count = run->skipped_count();
    summary.malformed_count = run->malformed_count();
    return summary;
}

AuditFileSummary AuditReader::read_xml_file(const std::filesystem::path& file_path, std::string_view source_name,
                                            const AuditReadRequest& request, AuditGroupSink& sink,
                                            std::size_t batch_size, std::optional<AuditFileRun>& run) const {
    const OwnedFd fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // Saved at once, because later library calls may overwrite errno.
        const int error = errno;
        throw XmlReadError(fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), file_path.string()));
    }
    // Taken before the read. If the file grows meanwhile, the position keeps the earlier time, and
    // find_rotated_file does not pass over the file as older than the position.
    const std::optional<FileFacts> facts = file_facts(fd.get());
    const std::optional<ReadPosition>& resume = request.resume;
    AuditByteRange range;
    // The prolog is named along with the offset, because a read from the middle still needs the
    // root element's start tag and its namespaces. Without a position the default range is used.
    if (resume) range = {resume->prolog_length, resume->offset};

    std::optional<EventForm> only_form;
    bool any_event = true;
    if (logger_.enabled_for(LogLevel::Debug)) {
        const auto feed = [&](AuditEventSink& counter) {
            return read_audit_events_range(fd.get(), range, counter).complete;
        };
        only_form = count_forms(logger_, file_path, feed, any_event);
    }
    // The form stored with the position replaces the one counted above: the part of the file
    // already read has settled it, and this stretch alone might suggest another.
    if (resume && resume->event_form) only_form = event_form_named(*resume->event_form);
    run.emplace(*this, source_name, request, sink, batch_size, only_form);

    AuditFileSummary summary;
    // Zero means not known yet; the first pass over a fresh document fills it in.
    std::uint64_t prolog_length = resume ? resume->prolog_length : 0;
    std::uint64_t position = resume ? resume->offset : 0;
    std::string event_tag;
    // One turn per stretch of readable XML. A turn ends the loop at the end of the document, at a
    // cut or when nothing follows the error; otherwise it sets range to the next event start and
    // the same run goes on.
    while (any_event) {
        const AuditRangeOutcome outcome = read_audit_events_range(fd.get(), range, *run);
        if (prolog_length == 0) {
            // Not even the root element's start tag: no document to read.
            if (outcome.prolog_length == 0) throw XmlReadError(outcome.error);
            prolog_length = outcome.prolog_length;
            position = prolog_length;
        }
        // Kept from the first pass that reports it. With it the searches match the exact qualified
        // name; while it is empty they accept Event with or without a prefix.
        if (event_tag.empty()) event_tag = outcome.event_tag;
        // The max keeps the position from moving back when a pass completed no further event.
        position = std::max(position, outcome.last_event_end);
        // After a cut the position stays behind the last complete event, so the unfinished one is
        // read again from its start next time.
        if (outcome.complete || outcome.cut_short) break;

        // A bad stretch: the event it lies in is lost, and the read goes on at the next event.
        const std::uint64_t limit = std::max(outcome.error_offset, position);
        // The last start before the error is the event that contains it. With position 1000, an
        // error at 1500 and starts at 1010 and 2000, bad is 1010, next is 2000, and the read goes
        // on at 2000.
        const auto bad = find_last_event_start(fd.get(), position, limit, event_tag);
        // Searching from one byte past bad avoids finding the same tag again; UINT64_MAX lets the
        // search run to the end of the file.
        const auto next = find_event_start(fd.get(), bad ? *bad + 1 : limit, UINT64_MAX, event_tag);
        // A start that is not beyond the current range would repeat the same pass, so it counts as
        // none. This makes each turn advance and the loop end.
        if (!next || *next <= range.offset) {
            // Nothing after it to read: a document that never held a complete event is unreadable;
            // otherwise its bad last event is met again next time, once more follows it.
            if (position <= prolog_length && run->new_count() + run->skipped_count() == 0 && !resume)
                throw XmlReadError(outcome.error);
            break;
        }
        // Without an event start before the error no event was lost, so nothing is counted.
        if (bad) {
            // The old value is compared, so offset and error are recorded for the first bad event
            // alone, while the count covers them all.
            if (summary.unparsed_count++ == 0) {
                summary.first_unparsed_offset = *bad;
                summary.first_unparsed_error = outcome.error;
            }
        }
        // Moves past the bad event, so the stored position does not lead back to it once a later
        // event start has been found.
        position = *next;
        range = {prolog_length, *next};
    }
    run->finish();

    summary.read = true;
    summary.new_count = run->new_count();
    summary.skipped_count = run->skipped_count();
    // Joins two kinds: events that parsed as XML but could not be built, and those lost to broken
    // XML.
    summary.malformed_count = run->malformed_count() + summary.unparsed_count;
    // A position needs the file's identity and a known prolog; without either the summary carries
    // none.
    if (facts && prolog_length > 0) {
        ReadPosition& at = summary.position.emplace();
        at.source_system = std::string(source_name);
        at.device = facts->device;
        at.inode = facts->inode;
        at.path = file_path.string();
        at.modified_nanoseconds = facts->modified_nanoseconds;
        // The end of what was consumed, not the file size, so bytes that are incomplete or were
        // appended meanwhile are left for the next read.
        at.offset = position;
        at.prolog_length = prolog_length;
        // Both digests are taken through the descriptor that was read, so they describe that file
        // even if the path has been given to another one since.
        at.prolog_digest = prolog_digest(fd.get(), prolog_length).value_or("");
        at.tail_digest = tail_digest(fd.get(), prolog_length, position).value_or("");
        if (const auto form = run->form()) at.event_form = std::string(event_form_name(*form));
    }
    // One warning per read, however many events were lost: three bad ones give the first one's
    // offset and error and "(2 more malformed events skipped)".
    if (summary.unparsed_count > 0) {
        const std::string others =
            summary.unparsed_count > 1 ? fmt::format(" ({} more malformed events skipped)", summary.unparsed_count - 1)
                                       : std::string();
        logger_.warning("⚠️ {}: skipped a malformed event at byte {}: {}{}", file_name_of(file_path),
                        summary.first_unparsed_offset, summary.first_unparsed_error, others);
    }
    return summary;
}

AuditFileSummary AuditReader::read(const std::filesystem::path& file_path, std::string_view source_name,
                                   const AuditReadRequest& request, AuditGroupSink& sink, std::size_t batch_size,
                                   AuditFormat format) const {
    // Declared outside the try block, because the handlers below need it.
    std::optional<AuditFileRun> run;
    // Called before the first event is judged, since the rules keep state over many events.
    rules_.start_read();
    try {
        // Both formats hand their Event elements to the same run, so an event is built, filtered and
        // judged the same way whichever format carried it.
        const bool evtx = format == AuditFormat::Evtx || has_evtx_signature(file_path);
        // The signature is looked for even when the format is set to XML, so a wrong setting gets
        // this message instead of a parser error. With the format set to EVTX it is not looked at
        // here.
        if (evtx && format == AuditFormat::Xml)
            throw XmlReadError(
                "the file is an EVTX event log, not XML; set the source's \"format\" to \"evtx\" or \"auto\"");
        AuditFileSummary summary = evtx ? read_evtx_file(file_path, source_name, request, sink, batch_size, run)
                                        : read_xml_file(file_path, source_name, request, sink, batch_size, run);
        log_read_outcome(file_path, summary);
        return summary;
    } catch (const SinkFailed&) {
        // SinkFailed comes from call_sink alone, so the run exists and holds the error. It is
        // rethrown unlogged, and on_discard is not called: the sink's owner already has to deal
        // with its failure.
        std::rethrow_exception(run->sink_error());
    } catch (const std::exception& error) {
        // Writing the log line may itself throw, and that must not keep the groups already handed
        // out from being discarded.
        try {
            logger_.error("Failed to parse audit file {}: {}", file_path.string(), error.what());
        } catch (...) {
        }
        // Absent when the failure came before the run was made, for instance when the file could
        // not be opened; nothing has reached the sink then.
        if (run) {
            try {
                run->discard();
            } catch (const SinkFailed&) {
                std::rethrow_exception(run->sink_error());
            }
        }
        // No outcome line is logged for a failed read; the caller recognises it by the read
        // member, as read_all does.
        return AuditFileSummary{};
    }
}

namespace {

class Collector final : public AuditGroupSink {
public:
    void on_group(std::vector<AuditEvent>& group, std::vector<ThreatRecord>& group_findings) override {
        // Moves the elements out, which the run allows because it clears both lists after the
        // call.
        for (auto& event : group) events.push_back(std::move(event));
        for (auto& finding : group_findings) findings.push_back(std::move(finding));
    }
    void on_discard() override {
        // Groups received so far belong to a worse form or a failed read. Collecting can continue
        // afterwards with the events of the better form.
        events.clear();
        findings.clear();
    }
    std::vector<AuditEvent> events;
    std::vector<ThreatRecord> findings;
};

}  // namespace

std::pair<std::vector<AuditEvent>, std::vector<ThreatRecord>> AuditReader::read_all(
    const std::filesystem::path& file_path, std::string_view source_name, std::optional<TimestampTz> last_event_time,
    AuditFormat format) const {
    try {
        Collector collector;
        // The batch size only sets how often the collector is called; its lists grow to hold the
        // whole file.
        if (!read(file_path, source_name, last_event_time, collector, kDefaultBatchSize, format).read) return {};
        return {std::move(collector.events), std::move(collector.findings)};
    } catch (const std::exception& error) {
        // read has already logged its own failures. What arrives here is mostly an error of the
        // collector, such as memory running out, and this function turns it into empty lists.
        try {
            logger_.error("Failed to parse audit file {}: {}", file_path.string(), error.what());
        } catch (...) {
        }
        return {};
    }
}

void AuditReader::log_read_outcome(const std::filesystem::path& file_path, const AuditFileSummary& summary) const {
    logger_.info("📄 {}: {} new | {} skipped", file_name_of(file_path), summary.new_count, summary.skipped_count);
}

std::optional<AuditEvent> AuditReader::_parse_event(const XmlElement& event, std::string_view source_name) const {
    try {
        // No time filter, no rules and no counting here: one event is located and built as in a
        // file read, and failure gives nothing.
        const auto time = locate_event_time(event, logger_);
        if (!time) return std::nullopt;
        EventScratch scratch;
        AuditEvent out;
        build_event(event, *time, source_name, scratch, out);
        return out;
    } catch (const std::exception& error) {
        logger_.warning("Error parsing event: {}", error.what());
        return std::nullopt;
    }
}

EventDataMap AuditReader::_parse_event_data(const XmlElement& event_data) const {
    DataView view;
    // The lookup namespace comes from the section itself, as its event is not at hand here.
    collect_event_data(event_data, ontap_kind_for(event_data), view);
    EventDataMap out;
    out.reserve(view.size());
    // Copies the views into strings, so the map stays valid after the parsed event is gone.
    for (const auto& [name, value] : view) out.emplace_back(std::string(name), std::string(value));
    return out;
}

std::optional<TimestampTz> AuditReader::_parse_timestamp(std::string_view text) const {
    return parse_timestamp_logged(text, logger_);
}


}  // namespace veyra
