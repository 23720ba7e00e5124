#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_text.h"
#include "core/base/time_text.h"

namespace veyra {

class PgConnection;
class ScopedConnection;

// One alert to be delivered: what the cycle asks for once the events and findings it reports are stored.
struct AlertRequest {
    std::string type;    // what happened: "ransomware_detected", "threat_finding", "source_failed", ...
    std::string level;   // "ransomware", "error" or "warning": the level lists of the outputs select by it
    std::string source;  // the audit source, or what the message names as its source
    TimestampTz time;    // when it was requested
    std::string title;
    std::string message;
    Json fields = Json::object();  // structured fields (file_path, user, host, pattern, rule, ...)
};

// What one output made of one row; every state but Failed is final.
enum class DeliveryState { Delivered, Suppressed, Failed, GivenUp };
std::string_view delivery_state_name(DeliveryState state);

// Alerts raised together for one source share an outbox row, up to this many; the row's ids step by
// it, and an alert's id is its row's id plus its place in the row.
constexpr std::size_t kAlertsPerRow = 16;

// Where an alert sits: its row, its place there, and how many the row holds.
struct AlertPlace {
    std::int64_t row_id = 0;  // 0: the alert's id is its row's, and the row holds it alone
    int index = 0;
    int count = 1;
};

// One alert of an unsettled row that is due for one output: never tried there, or failed and past its
// next try. The alerts of one row come together, in their order.
struct DueAlert {
    std::int64_t id = 0;  // the alert's own id
    AlertRequest request;
    std::string output;
    int attempts = 0;  // earlier failed attempts at this output
    AlertPlace place;
};

struct DeliveryRecord {
    std::int64_t id = 0;  // the alert's own id
    std::string output;
    DeliveryState state = DeliveryState::Delivered;
    int attempts = 0;                    // failed attempts so far, this one included
    std::optional<TimestampTz> next_try; // for Failed
    AlertPlace place;                    // as fetch_due gave it
};

// The statements on alert_outbox and alert_outbox_delivery. Each runs in the caller's transaction and
// commits nothing; errors pass on as DatabaseError.
namespace alert_outbox {

// Writes the requests with one COPY, in order, those raised together for one source sharing rows;
// their ids follow their order.
void enqueue(PgConnection& connection, std::span<const AlertRequest> requests);
void enqueue(ScopedConnection& scope, std::span<const AlertRequest> requests);

// The COPY that enqueue runs, and the requests as rows of its binary format, for a caller that sends the
// rows itself between binary_copy::start and binary_copy::finish. Appending throws DatabaseError (having
// appended part of a row) on a text holding NUL.
const std::string& copy_sql();
void append_copy_rows(std::string& out, std::span<const AlertRequest> requests);

// The alerts of up to `limit` (row, output) pairs due at `now` for the given outputs, in row order, then
// output name, then their order in the row; of a row partly delivered to an output, only those still owed.
std::vector<DueAlert> fetch_due(ScopedConnection& scope, const std::vector<std::string>& outputs, TimestampTz now,
                                std::size_t limit);

// Writes the outcomes (replacing earlier ones of the same row and output; the outcomes of one row's
// alerts for one output are recorded together), then settles every row named in them whose outputs all
// hold a final state.
void record(ScopedConnection& scope, std::span<const DeliveryRecord> records, const std::vector<std::string>& outputs,
            TimestampTz now);

// Gives up, for every output without a final state, the oldest unsettled rows in id order that were
// created before `cutoff`, at most `limit` and none past the first younger row, and settles them;
// returns how many rows were given up (`limit`: there may be more).
constexpr std::size_t kGiveUpPerStatement = 10'000;
std::int64_t give_up_older_than(ScopedConnection& scope, const std::vector<std::string>& outputs, TimestampTz cutoff,
                                TimestampTz now, std::size_t limit = kGiveUpPerStatement);

// Settles every unsettled row whose given outputs all hold a final state (the outputs changed, and
// what is still owed was owed to one no longer in use); returns how many.
std::int64_t settle_finished(ScopedConnection& scope, const std::vector<std::string>& outputs, TimestampTz now);

// Makes every failed delivery to the given outputs due at `now` (their settings changed, so the
// back-off earned by the old ones no longer says anything); returns how many.
std::int64_t retry_failed_now(ScopedConnection& scope, const std::vector<std::string>& outputs, TimestampTz now);

// The earliest time at which a failed delivery of an unsettled row to one of the given outputs is due
// again, which may be past; absent when none is waiting.
std::optional<TimestampTz> next_retry(ScopedConnection& scope, const std::vector<std::string>& outputs);

// The unsettled rows that at least one of the given outputs has neither delivered, suppressed nor given up.
std::int64_t count_pending(ScopedConnection& scope, const std::vector<std::string>& outputs);

// Deletes the rows settled before `cutoff` (their delivery rows go with them); returns how many.
std::int64_t purge_settled_before(ScopedConnection& scope, TimestampTz cutoff);

}  // namespace alert_outbox

}  // namespace veyra
