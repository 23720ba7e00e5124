#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/logging.h"
#include "core/store/alert_outbox.h"
#include "core/store/audit_event.h"
#include "core/store/database.h"
#include "core/store/duplicate_skipping_copy.h"
#include "core/store/read_position.h"
#include "core/store/threat_record.h"

namespace veyra {

// One event as a row of COPY's text format, in the order of audit_event_column_list. Throws
// DatabaseError (having appended part of the row) on a text holding NUL, which PostgreSQL cannot store.
void append_audit_event_copy_row(std::string& out, const AuditEvent& event, bool with_pattern);
// The columns of audit_events an event fills, in table order, ransomware_pattern last when asked for.
std::string audit_event_column_list(bool with_pattern);

// One transaction on one pooled connection that stores a source's new events group by group and then
// its findings, and commits once or rolls back once. A group goes to the server by COPY, and the
// server stores it while the caller reads the next one, calling pump() as it goes. An event whose unique_id is already
// stored, or was sent earlier in the transaction, is skipped, as execute_batch_insert skips it, without sending the
// earlier groups again. Whatever is not committed is rolled back when the object ends.
class EventTransaction {
public:
    // Made by VeyraDB::begin_event_transaction. Throws DatabaseError when the table name is not a plain
    // identifier.
    EventTransaction(ScopedConnection scope, std::string_view table);
    ~EventTransaction();
    EventTransaction(EventTransaction&& other) noexcept;
    EventTransaction& operator=(EventTransaction&&) = delete;
    EventTransaction(const EventTransaction&) = delete;
    EventTransaction& operator=(const EventTransaction&) = delete;

    // Sends one group as one COPY and returns its size, duplicates included. A failure of this group
    // may surface here or at the next call; either way it is logged as "Batch insert failed: {error}",
    // thrown as DatabaseError, and leaves the transaction able only to roll back.
    std::int64_t send_events(std::span<const AuditEvent> group);
    // Sends, without waiting, what the socket takes of the group on its way: called often while the
    // next group is read, it keeps the server fed. Never throws; a failure surfaces at the next call.
    void pump() noexcept;
    // Stores one finding after the groups sent so far and returns its new id. A failure is logged as
    // "Insert failed: {error}" and thrown; the transaction can then only roll back.
    std::int64_t insert_threat_detection(const ThreatRecord& finding);
    // Stores the findings and the alert requests of the group just sent after its events, taking both
    // over (the vectors are left empty). Each kind is held back until its rows reach a megabyte and then
    // goes by a COPY of its own, started by pump() as soon as the one before it is done, so the server
    // stores them while the next group is read; what is held back at the end goes before the read
    // position, a one-by-one insert, alerts enqueued, or the commit. A text that PostgreSQL cannot store
    // fails here; a failure on the server is thrown from a later call. Either is logged as
    // "Insert failed: {error}"; the transaction can then only roll back.
    void send_group_findings(std::vector<ThreatRecord>&& findings, std::vector<AlertRequest>&& alerts);
    // Stores where the reading of the source's file stands after what was sent, replacing the earlier
    // position; it is committed with the events or not at all. A failure is logged as "Insert failed:
    // {error}" and thrown; the transaction can then only roll back.
    void save_read_position(const ReadPosition& position);
    // Writes alert requests to alert_outbox after the groups sent so far, so they are committed or
    // rolled back with the events and findings they report. A failure is logged as
    // "Insert failed: {error}" and thrown; the transaction can then only roll back.
    void enqueue_alerts(std::span<const AlertRequest> requests);
    // Commits everything sent and logs "💾 DB: +{count} rows"; returns the number of events sent.
    std::int64_t commit();
    // Discards everything sent; the object is done.
    void rollback();
    // Discards everything sent and goes on as a fresh transaction on the same connection: for a read
    // whose groups turned out to belong to an outranked form of the document.
    void restart();

    std::int64_t events_sent() const { return sent_; }

private:
    void require_open() const;
    void begin();
    void encode(std::span<const AuditEvent> group, bool with_pattern);
    // Collects the outcome of the group on its way and of the COPYs that follow it; with `all`, writes
    // every finding and alert row held back too.
    void settle_groups(bool all = true);
    // Moves the group on its way and the COPYs that follow it along, as far as the server has come
    // (waiting: to the end), starting the findings' and alerts' COPYs once they hold enough rows (with
    // `all`: whatever they hold). Returns false while one is still on its way.
    bool advance(bool wait, bool all);
    void start_trailing(const std::string& sql, std::string& rows);
    void drain_pending() noexcept;
    void reset_state();
    [[noreturn]] void fail(std::string_view what_failed, const std::exception& error);

    ScopedConnection scope_;
    std::string table_;
    Logger* log_;
    std::string column_list_[2];  // without and with ransomware_pattern
    std::string encoded_;         // the group being prepared
    DuplicateSkippingCopy copy_;
    bool done_ = false;
    std::optional<std::string> failure_;
    std::int64_t sent_ = 0;
    // Findings and alert requests of the groups sent as COPY rows, written after them in this order.
    std::string findings_rows_;
    std::string alert_rows_;
    bool trailing_pending_ = false;  // a COPY of findings or alerts is on its way
    // A failure met by pump(), thrown by the next call, with the words it is logged with.
    std::exception_ptr deferred_;
    const char* deferred_what_ = "";
    const char* stage_what_ = "";  // the words for a failure of the step advance() is at
    unsigned pump_calls_ = 0;
};

}  // namespace veyra
