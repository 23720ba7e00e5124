#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/record.h"

struct pg_conn;
struct pg_result;

namespace veyra {

// Values bound to a statement's $1, $2, ...; never pasted into the statement text.
using Params = std::vector<Value>;

// A failed connection or statement; what() is the text of the client library or the server.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    DatabaseError(const std::string& message, std::string sqlstate)
        : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
    // The server's five-character SQLSTATE, empty when the error did not come from the server.
    const std::string& sqlstate() const { return sqlstate_; }

private:
    std::string sqlstate_;
};

// The five settings of the `database` section plus the connect time-out.
struct ConnectionSettings {
    std::string host;
    std::string port;
    std::string database;
    std::string user;
    std::string password;
    int connect_timeout_seconds = 30;
};

// One statement's result; rows are read as Records typed by the columns' types.
class PgResult {
public:
    explicit PgResult(::pg_result* result) : result_(result) {}
    ~PgResult();
    PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    PgResult& operator=(PgResult&& other) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    int row_count() const;
    int column_count() const;
    std::string column_name(int column) const;
    // The value at (row, column), typed by the column's type; null for SQL null.
    Value value(int row, int column) const;
    std::vector<Record> records() const;
    // The count the command tag reports (INSERT 0 5 -> 5); 0 when it reports none.
    std::int64_t affected_rows() const;
    std::string command_tag() const;
    ::pg_result* raw() const { return result_; }

private:
    ::pg_result* result_;
};

enum class TransactionState { Idle, Active, InTransaction, InError, Unknown };

// One libpq connection, used by one thread at a time.
class PgConnection {
public:
    // Opens a connection or throws DatabaseError with libpq's text (which never holds the password).
    static std::unique_ptr<PgConnection> open(const ConnectionSettings& settings);
    // Takes over a connection opened elsewhere with libpq; a failed one is closed and its error thrown.
    static std::unique_ptr<PgConnection> adopt(::pg_conn* conn);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs one statement with its parameters bound; throws DatabaseError on failure.
    PgResult run(std::string_view sql, const Params& params = {});
    // Runs parameterless commands (several allowed) through the simple protocol.
    void exec(std::string_view sql);

    // Appends rows in COPY's text format: `values` holds them one after another, `width` values each,
    // a null pointer for SQL null. Throws (having sent nothing) on a value PostgreSQL cannot hold.
    // One text in COPY's text format: the separators and the escape character escaped, runs of other
    // bytes copied at once. Throws DatabaseError (having appended part of it) on a NUL character.
    static void append_copy_escaped(std::string& out, std::string_view text);
    static void append_copy_rows(std::string& out, std::span<const Value* const> values, std::size_t width);
    // Runs `COPY ... FROM STDIN` and sends the text made by append_copy_rows.
    void copy_in(std::string_view copy_sql, std::string_view data);
    // The same without waiting for the server's verdict: wait_for_results collects it.
    void send_copy(std::string_view copy_sql, std::string_view data);

    // Starts `COPY ... FROM STDIN` and queues the data without waiting for the socket, so the caller
    // can go on while the data travels: flush_copy sends what the socket takes now (true once all is
    // sent), finish_copy sends the rest and collects the server's verdict (throws its error). Nothing
    // else may use the connection in between.
    void start_copy(std::string_view copy_sql, std::string_view data);
    bool flush_copy();
    // True once finish_copy would no longer wait for the server: everything is sent and its verdict has
    // arrived (or the link failed, which finish_copy then reports). Never waits, never throws.
    bool copy_result_ready() noexcept;
    void finish_copy();

    // Sends parameterless commands without waiting, so the caller can work while the server does;
    // wait_for_results then collects their outcome and throws the first error.
    void send(std::string_view sql);
    void wait_for_results();

    // Begins a transaction when none is open.
    void ensure_transaction();
    // Commits the open transaction; an aborted one is rolled back and reported as an error.
    void commit();
    void rollback();

    TransactionState transaction_state() const;
    // False once the link to the server is known to be lost.
    bool is_ok() const;
    // Reads whatever the server sent unasked, without waiting, so a link the server has closed
    // (a terminated backend, a restart) shows as lost before the connection is used again.
    bool probe_alive();

    ::pg_conn* raw() const { return conn_; }

private:
    explicit PgConnection(::pg_conn* conn) : conn_(conn) {}
    PgResult check(::pg_result* result);
    // Starts the COPY and puts the data; queue: without waiting for the socket (nonblocking).
    void put_copy(std::string_view copy_sql, std::string_view data, bool queue);

    ::pg_conn* conn_;
};

// Parses the server's text of a one-dimensional text array ("{a,\"b c\",NULL}"); nullopt when malformed.
std::optional<TextArray> parse_text_array(std::string_view text);
// Throws DatabaseError on a NUL character, which PostgreSQL cannot store in a text.
void require_no_nul(std::string_view text);
// The array literal for a TextArray, every element quoted and null elements as NULL.
std::string text_array_literal(const TextArray& array);
// Parses timestamptz output ("2024-05-01 10:00:00.5+02", "+05:30") keeping its offset.
std::optional<TimestampTz> parse_timestamptz(std::string_view text);
std::optional<LocalDateTime> parse_timestamp(std::string_view text);

}  // namespace veyra
