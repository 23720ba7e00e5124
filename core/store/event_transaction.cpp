#include "core/store/event_transaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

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
      group_findings_(std::move(other.group_findings_)),
      group_alerts_(std::move(other.group_alerts_)) {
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
    try {
        // The column is named only when some event of the group carries a pattern, as the generic batch
        // insert names only the columns its rows have.
        const bool with_pattern =
            std::any_of(group.begin(), group.end(), [](const AuditEvent& event) { return event.ransomware_pattern(); });
        // Encoded while the server still stores the previous group.
        encode(group, with_pattern);
        if (!group_findings_.empty() || !group_alerts_.empty()) settle_groups();
        copy_.send(scope_.connection(), column_list_[with_pattern], encoded_, group.size());
        sent_ += static_cast<std::int64_t>(group.size());
        return static_cast<std::int64_t>(group.size());
    } catch (const std::exception& error) {
        fail("Batch insert failed", error);
    }
}

void EventTransaction::pump() noexcept {
    if (done_) return;
    try {
        copy_.pump(scope_.connection());
    } catch (...) {
        // A failure surfaces at the next call.
    }
}

void EventTransaction::send_group_findings(std::vector<ThreatRecord>&& findings, std::vector<AlertRequest>&& alerts) {
    require_open();
    // A group follows another only once the earlier one's findings are written, so at most one
    // group's worth waits here.
    for (ThreatRecord& finding : findings) group_findings_.push_back(std::move(finding));
    for (AlertRequest& alert : alerts) group_alerts_.push_back(std::move(alert));
    findings.clear();
    alerts.clear();
}

void EventTransaction::settle_groups() {
    try {
        copy_.finish(scope_.connection());
    } catch (const std::exception& error) {
        fail("Batch insert failed", error);
    }
    write_group_findings();
}

void EventTransaction::write_group_findings() {
    if (group_findings_.empty() && group_alerts_.empty()) return;
    const std::vector<ThreatRecord> findings = std::exchange(group_findings_, {});
    const std::vector<AlertRequest> alerts = std::exchange(group_alerts_, {});
    // Eleven parameters a row: a thousand rows stay far below the protocol's limit of 65535.
    constexpr std::size_t kRowsPerStatement = 1000;
    try {
        begin();
        for (std::size_t first = 0; first < findings.size(); first += kRowsPerStatement) {
            const std::size_t rows = std::min(kRowsPerStatement, findings.size() - first);
            Params params;
            for (std::size_t i = first; i < first + rows; ++i) {
                Params row = threat_detection_params(findings[i].to_record());
                std::move(row.begin(), row.end(), std::back_inserter(params));
            }
            scope_.connection().run(threat_detections_insert_sql(rows), params);
        }
        alert_outbox::enqueue(scope_.connection(), alerts);
    } catch (const std::exception& error) {
        fail("Insert failed", error);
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
    } catch (...) {
        // A scope whose connection is gone has nothing on its way.
    }
}

void EventTransaction::reset_state() {
    copy_.reset();
    group_findings_.clear();
    group_alerts_.clear();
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
