#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/time_text.h"
#include "core/store/audit_event.h"
#include "core/store/read_position.h"
#include "core/store/threat_record.h"

namespace veyra {

class AnalysisTestPeer;
class AuditFileRun;
class Logger;
class ThreatRules;
class XmlElement;

// The name/text pairs of an event's Data elements: a repeated name keeps its first place and takes
// the later text.
using EventDataMap = std::vector<std::pair<std::string, std::string>>;

// Where a read of a file begins and which of its events are new.
struct AuditReadRequest {
    // Continue after a stored position: the document's prolog and then its bytes from the position on
    // are read, and every event there is new. The caller has made sure the file continues it.
    std::optional<ReadPosition> resume;
    // The time filter of a read from the start: an event later than `after` is new, and so is one at
    // exactly `after` whose unique_id is not among stored_at_after; without that list, one at `after`
    // is old. Absent: every event is new.
    std::optional<TimestampTz> after;
    std::optional<std::vector<std::string>> stored_at_after;
};

// What one read of an audit file found.
struct AuditFileSummary {
    bool read = false;  // false when the file could not be read or parsed (the reader has logged why)
    std::int64_t new_count = 0;
    std::int64_t skipped_count = 0;  // events not newer than the time the caller gave
    // Where the next read of the file begins: just past the last complete event (an unfinished one
    // at the end is read next time), with what tells whether a file continues it. Absent when the
    // document's prolog was never read, and for an EVTX file, which is always read whole.
    std::optional<ReadPosition> position;
    // Events left out: their time or a field could not be read, or the parser could not read them.
    std::int64_t malformed_count = 0;
    // Of those, the ones the parser could not read, each skipped up to the next event's start tag.
    std::int64_t unparsed_count = 0;
    std::uint64_t first_unparsed_offset = 0;
    std::string first_unparsed_error;
};

// Receives the new events of a file in document order, group by group, while the reader goes on.
class AuditGroupSink {
public:
    virtual ~AuditGroupSink() = default;
    // At most batch_size events and the findings of the threat rules for them, in the order found.
    // The sink may change or move from both; they are cleared after the call. An exception stops the
    // read and reaches the reader's caller unchanged.
    virtual void on_group(std::vector<AuditEvent>& events, std::vector<ThreatRecord>& findings) = 0;
    // Everything handed out so far is void: the document turned out to hold events in a namespace form
    // that outranks theirs, or it could not be read to its end.
    virtual void on_discard() = 0;
    // Called between events, often: a sink may do a little of its own work here, such as sending
    // on what it was handed before.
    virtual void on_progress() {}
};

// Reads ONTAP file-access audit logs into typed events and runs the threat rules on the new ones.
class AuditReader {
public:
    // Both must outlive the reader.
    AuditReader(const Logger& logger, const ThreatRules& rules);

    // Reads the whole file in one pass with memory bounded by the group size, handing the events newer
    // than last_event_time (all when absent) to the sink in groups of at most batch_size. A file that
    // cannot be read or parsed is logged and gives read == false (after on_discard when groups went
    // out). Logs "📄 {file_name}: {new} new | {skipped} skipped" after a whole read. With the logger at
    // DEBUG it first counts the events of each namespace form, so its lines come in their usual order.
    // An EVTX file (by its signature under AuditFormat::Auto, always under Evtx) is read record by
    // record, each record's XML taken as one Event element; under Xml an EVTX file is refused.
    AuditFileSummary read(const std::filesystem::path& file_path, std::string_view source_name,
                          std::optional<TimestampTz> last_event_time, AuditGroupSink& sink,
                          std::size_t batch_size = kDefaultBatchSize, AuditFormat format = AuditFormat::Auto) const;

    // The same read from where the request says, with one bad event costing that event alone: the
    // parser resumes at the next event's start tag, and the first such event of the file is logged as
    // "⚠️ {file_name}: skipped a malformed event at byte {offset}: {parser message}" (with the count of
    // the others). An end cut inside an event is where the writer still is: the events before it are
    // read and nothing is logged. A document that never yields a complete event is a failure as above.
    AuditFileSummary read(const std::filesystem::path& file_path, std::string_view source_name,
                          const AuditReadRequest& request, AuditGroupSink& sink,
                          std::size_t batch_size = kDefaultBatchSize, AuditFormat format = AuditFormat::Auto) const;

    // The line that ends a whole read, for a caller that knows a read's outcome without reading.
    void log_read_outcome(const std::filesystem::path& file_path, const AuditFileSummary& summary) const;

    // The same read collecting every new event and finding; two empty lists on any failure.
    std::pair<std::vector<AuditEvent>, std::vector<ThreatRecord>> read_all(
        const std::filesystem::path& file_path, std::string_view source_name,
        std::optional<TimestampTz> last_event_time, AuditFormat format = AuditFormat::Auto) const;

private:
    friend class AuditFileRun;
    friend class AnalysisTestPeer;

    // The two formats behind read; run is the caller's, so a failure can void what went out.
    AuditFileSummary read_evtx_file(const std::filesystem::path& file_path, std::string_view source_name,
                                    const AuditReadRequest& request, AuditGroupSink& sink, std::size_t batch_size,
                                    std::optional<AuditFileRun>& run) const;
    AuditFileSummary read_xml_file(const std::filesystem::path& file_path, std::string_view source_name,
                                   const AuditReadRequest& request, AuditGroupSink& sink, std::size_t batch_size,
                                   std::optional<AuditFileRun>& run) const;

    // The steps behind a read, each usable alone (tests reach them through the peer).
    std::optional<AuditEvent> _parse_event(const XmlElement& event, std::string_view source_name) const;
    EventDataMap _parse_event_data(const XmlElement& event_data) const;
    std::optional<TimestampTz> _parse_timestamp(std::string_view text) const;

    const Logger& logger_;
    const ThreatRules& rules_;
};

// EventID texts and the action_type each gives.
const std::map<std::string, std::string, std::less<>>& event_mappings();
// "file_open" for "4656", "event_{text}" (built in scratch) for an EventID text without a mapping.
std::string_view action_type_of(std::string_view event_id_text, std::string& scratch);

}  // namespace veyra
