#include "core/store/event_transaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/store/binary_copy.h"

namespace veyra {
namespace {

void append_copy_time(std::string& out, const TimestampTz& time) {
    const CivilTime c = civil_from_micros(time.utc_micros);
    if (c.year < 1 || c.year > 9999) {
        out += iso_text(time);  // years the short form cannot spell
        return;
    }
    // The instant in UTC: the column keeps the instant, not the zone it was written in.
    fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00", c.year, c.month,
                   c.day, c.hour, c.minute, c.second, c.microsecond);
}

void append_copy_number(std::string& out, const std::optional<std::int64_t>& number) {
    if (number)
        out += fmt::format_int(*number).c_str();
    else
        out += "\\N";
}

}  // namespace

void append_audit_event_copy_row(std::string& out, const AuditEvent& event, bool with_pattern) {
    const std::size_t columns = with_pattern ? kAuditColumnCount : kAuditColumnCount - 1;
    for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0) out += '\t';
        switch (const auto column = static_cast<AuditColumn>(c)) {
            case AuditColumn::time_created:
                append_copy_time(out, event.time_created);
                break;
            case AuditColumn::event_id:
                append_copy_number(out, event.event_id);
                break;
            case AuditColumn::user_port:
                append_copy_number(out, event.user_port);
                break;
            case AuditColumn::file_size:
                append_copy_number(out, event.file_size);
                break;
            default:
                if (const auto text = event.text(column))
                    PgConnection::append_copy_escaped(out, *text);
                else
                    out += "\\N";
        }
    }
    out += '\n';
}

std::string audit_event_column_list(bool with_pattern) {
    std::string out;
    const std::size_t columns = with_pattern ? kAuditColumnCount : kAuditColumnCount - 1;
    for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0) out += ", ";
        out += kAuditEventColumns[c];
    }
    return out;
}

EventTransaction::EventTransaction(ScopedConnection scope, std::string_view table)
    : scope_(std::move(scope)),
      table_(table),
      log_(&get_logger("DB")),
      copy_((require_plain_identifier("table", table), std::string(table))) {
    for (const bool with_pattern : {false, true}) column_list_[with_pattern] = audit_event_column_list(with_pattern);
}

EventTransaction::~EventTransaction() {
    // The pool rolls back what is left open; a COPY still on its way is collected first so the
    // connection can be reused.
    drain_pending();
}

EventTransaction::EventTransaction(EventTransaction&& other) noexcept
    : scope_(std::move(other.scope_)),
      table_(std::move(other.table_)),
      log_(other.log_),
      encoded_(std::move(other.encoded_)),
      copy_(std::move(other.copy_)),
      done_(std::exchange(other.done_, true)),
      failure_(std::move(other.failure_)),
      sent_(other.sent_),
      findings_rows_(std::move(other.findings_rows_)),
      alert_rows_(std::move(other.alert_rows_)),
      trailing_pending_(std::exchange(other.trailing_pending_, false)),
      deferred_(std::move(other.deferred_)),
      deferred_what_(other.deferred_what_) {
    for (int i = 0; i < 2; ++i) column_list_[i] = std::move(other.column_list_[i]);
    other.copy_.reset();
}

void EventTransaction::require_open() const {
    if (done_) throw DatabaseError("the event transaction has already ended");
    if (failure_) throw DatabaseError("the event transaction failed earlier: " + *failure_);
}

void EventTransaction::begin() { scope_.connection().ensure_transaction(); }

void EventTransaction::fail(std::string_view what_failed, const std::exception& error) {
    if (!failure_) failure_ = error.what();
    log_->error("{}: {}", what_failed, error.what());
    if (const auto* database_error = dynamic_cast<const DatabaseError*>(&error)) throw *database_error;
    throw DatabaseError(error.what());
}

void EventTransaction::encode(std::span<const AuditEvent> group, bool with_pattern) {
    encoded_.clear();
    for (const AuditEvent& event : group) append_audit_event_copy_row(encoded_, event, with_pattern);
}

std::int64_t EventTransaction::send_events(std::span<const AuditEvent> group) {
    require_open();
    if (group.empty()) return 0;
    // The column is named only when some event of the group carries a pattern, as the generic batch
    // insert names only the columns its rows have.
    const bool with_pattern =
        std::any_of(group.begin(), group.end(), [](const AuditEvent& event) { return event.ransomware_pattern(); });
    try {
        // Encoded while the server still stores what went before.
        encode(group, with_pattern);
    } catch (const std::exception& error) {
        fail("Batch insert failed", error);
    }
    settle_groups(false);
    try {
        copy_.send(scope_.connection(), column_list_[with_pattern], encoded_, group.size());
        sent_ += static_cast<std::int64_t>(group.size());
        return static_cast<std::int64_t>(group.size());
    } catch (const std::exception& error) {
        fail("Batch insert failed", error);
    }
}

void EventTransaction::pump() noexcept {
    // A try costs system calls; every few calls is often enough to keep the server busy.
    if (done_ || failure_ || deferred_ || ++pump_calls_ % 8 != 0) return;
    try {
        advance(false, false);
    } catch (...) {
        // Surfaces at the next call, logged there.
        deferred_ = std::current_exception();
        deferred_what_ = stage_what_;
    }
}

void EventTransaction::send_group_findings(std::vector<ThreatRecord>&& findings, std::vector<AlertRequest>&& alerts) {
    require_open();
    // Encoded now, so that only the text of one group's worth waits for the group's COPY.
    const auto taken = [&] {
        findings.clear();
        alerts.clear();
    };
    try {
        // A stream is opened by its first row, and closed when its COPY starts.
        if (!findings.empty() && findings_rows_.empty()) binary_copy::start(findings_rows_);
        for (const ThreatRecord& finding : findings) append_threat_detection_copy_row(findings_rows_, finding);
        if (!alerts.empty() && alert_rows_.empty()) binary_copy::start(alert_rows_);
        alert_outbox::append_copy_rows(alert_rows_, alerts);
    } catch (const std::exception& error) {
        taken();
        fail("Insert failed", error);
    }
    taken();
}

void EventTransaction::start_trailing(const std::string& sql, std::string& rows) {
    PgConnection& connection = scope_.connection();
    connection.ensure_transaction();
    binary_copy::finish(rows);
    connection.start_copy(sql, rows);
    // libpq holds the rows now; the text keeps its room for the next group.
    rows.clear();
    trailing_pending_ = true;
}

namespace {

// Findings and alert rows wait for this much text before their COPY starts, unless everything must be
// written now. Each COPY statement costs the server a set-up that grows with its rows up to a thousand
// (a slot each), so a few large statements beat one per group; the wait stays a megabyte.
constexpr std::size_t kTrailingCopyBytes = std::size_t{1} << 20U;

}  // namespace

bool EventTransaction::advance(bool wait, bool all) {
    PgConnection& connection = scope_.connection();
    stage_what_ = "Batch insert failed";
    if (!wait && !copy_.ready(connection)) return false;
    copy_.finish(connection);
    stage_what_ = "Insert failed";
    for (;;) {
        if (trailing_pending_) {
            if (!wait && !connection.copy_result_ready()) return false;
            trailing_pending_ = false;
            connection.finish_copy();
        }
        const auto due = [all](const std::string& rows) {
            return !rows.empty() && (all || rows.size() >= kTrailingCopyBytes);
        };
        if (due(findings_rows_))
            start_trailing(threat_detections_copy_sql(), findings_rows_);
        else if (due(alert_rows_))
            start_trailing(alert_outbox::copy_sql(), alert_rows_);
        else
            return true;
    }
}

void EventTransaction::settle_groups(bool all) {
    if (deferred_) {
        try {
            std::rethrow_exception(std::exchange(deferred_, nullptr));
        } catch (const std::exception& error) {
            fail(deferred_what_, error);
        }
    }
    try {
        advance(true, all);
    } catch (const std::exception& error) {
        fail(stage_what_, error);
    }
}

std::int64_t EventTransaction::insert_threat_detection(const ThreatRecord& finding) {
    require_open();
    settle_groups();
    try {
        begin();
        const PgResult result =
            scope_.connection().run(threat_detection_insert_sql(), threat_detection_params(finding.to_record()));
        return std::get<std::int64_t>(result.value(0, 0));
    } catch (const std::exception& error) {
        fail("Insert failed", error);
    }
}

void EventTransaction::save_read_position(const ReadPosition& position) {
    require_open();
    settle_groups();
    try {
        begin();
        veyra::save_read_position(scope_.connection(), position);
    } catch (const std::exception& error) {
        fail("Insert failed", error);
    }
}

void EventTransaction::enqueue_alerts(std::span<const AlertRequest> requests) {
    require_open();
    if (requests.empty()) return;
    settle_groups();
    try {
        begin();
        alert_outbox::enqueue(scope_.connection(), requests);
    } catch (const std::exception& error) {
        fail("Insert failed", error);
    }
}

std::int64_t EventTransaction::commit() {
    require_open();
    settle_groups();
    try {
        scope_.commit();
    } catch (const std::exception& error) {
        fail("Batch insert failed", error);
    }
    done_ = true;
    if (sent_ > 0) log_->info("💾 DB: +{} rows", sent_);
    return sent_;
}

void EventTransaction::drain_pending() noexcept {
    try {
        copy_.drain(scope_.connection());
        if (std::exchange(trailing_pending_, false)) scope_.connection().finish_copy();
    } catch (...) {
        // A scope whose connection is gone has nothing on its way.
    }
}

void EventTransaction::reset_state() {
    copy_.reset();
    findings_rows_.clear();
    alert_rows_.clear();
    trailing_pending_ = false;
    deferred_ = nullptr;
    failure_.reset();
    sent_ = 0;
}

void EventTransaction::rollback() {
    if (done_) return;
    drain_pending();
    done_ = true;
    scope_.rollback();
}

void EventTransaction::restart() {
    if (done_) throw DatabaseError("the event transaction has already ended");
    drain_pending();
    scope_.rollback();
    reset_state();
}

}  // namespace veyra
