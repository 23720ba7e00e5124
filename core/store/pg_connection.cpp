/*
 * Wraps libpq: it opens or adopts a connection, runs statements with typed parameters, streams
 * COPY data and turns results into Records. Parameters and results travel as text, so the helpers
 * at the top write and parse PostgreSQL's text forms of times, arrays and numbers. Results pass
 * through check, which takes ownership and turns failures into DatabaseError. A COPY or a
 * statement started with send must have its results read to the end before the connection takes
 * the next command. The transaction methods ask libpq for the current state and keep none of their
 * own.
 */
#include "core/store/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#include "core/base/logging.h"

namespace veyra {
namespace {

// Type OIDs of the catalogue (pg_type.dat); fixed across server versions.
constexpr Oid kBool = 16, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26, kJson = 114,
              kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kTimestamp = 1114, kTimestamptz = 1184,
              kTextArray = 1009, kVarcharArray = 1015, kNumeric = 1700, kJsonb = 3802, kChar = 18;

// libpq's texts end in a newline and continue on tab-indented lines; a log line wants one line.
std::string one_line(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            // A break becomes a space only once there is text before it, so leading newlines
            // vanish. "failed\n\tretry" becomes "failed retry", with one space for the whole run
            // of breaks.
            pending_space = !out.empty();
            continue;
        }
        // When the text after a break starts with a space, that space already separates the words
        // and none is added.
        if (pending_space && c != ' ') out += ' ';
        pending_space = false;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Never returns an empty string, which lets put_copy and finish_copy use an empty failure text to
// mean success.
std::string connection_error(const PGconn* conn) {
    std::string text = conn ? one_line(PQerrorMessage(conn)) : std::string();
    return text.empty() ? std::string("database connection failed") : text;
}

void forward_notice(void*, const char* message) { get_logger("DB").debug("{}", one_line(message)); }

std::string double_text(double value) {
    // These are the spellings PostgreSQL reads for the special float values; fmt would write "nan"
    // and "inf". Other values get the shortest text that reads back as the same double.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return fmt::format("{}", value);
}

// Parameter texts and their pointers for one execution; strings are pointed at, not copied.
struct BoundParams {
    std::vector<std::string> storage;
    std::vector<const char*> values;
    std::vector<Oid> types;

    // A null pointer among the params stands for SQL null.
    explicit BoundParams(std::span<const Value* const> params) {
        // At most one text is stored per parameter, so this capacity is enough and storage never
        // reallocates. Without it, short strings would move with their buffers and leave the
        // collected pointers dangling.
        storage.reserve(params.size());
        values.reserve(params.size());
        types.reserve(params.size());
        static const Value null_value;
        for (const Value* entry : params) {
            const Value& param = entry ? *entry : null_value;
            // Type 0 leaves the choice to the server, which infers it from the place where the
            // parameter is used. Nulls and plain strings keep it.
            Oid type = 0;
            const char* pointer = nullptr;
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::monostate>) {
                        pointer = nullptr;
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        // libpq receives a text parameter as a C string without a length, so a NUL
                        // inside would silently cut the value short.
                        require_no_nul(v);
                        pointer = v.c_str();  // unknown type: the server takes the target column's
                    } else if constexpr (std::is_same_v<T, JsonText>) {
                        require_no_nul(v.text);
                        pointer = v.text.c_str();
                        type = kJson;
                    } else {
                        if constexpr (std::is_same_v<T, bool>) {
                            storage.emplace_back(v ? "true" : "false");
                            type = kBool;
                        } else if constexpr (std::is_same_v<T, std::int64_t>) {
                            storage.emplace_back(fmt::format_int(v).str());
                            type = kInt8;
                        } else if constexpr (std::is_same_v<T, double>) {
                            storage.emplace_back(double_text(v));
                            type = kFloat8;
                        } else if constexpr (std::is_same_v<T, TimestampTz>) {
                            storage.emplace_back(iso_text(v));
                            type = kTimestamptz;
                        } else if constexpr (std::is_same_v<T, LocalDateTime>) {
                            storage.emplace_back(iso_text(v));
                            type = kTimestamp;
                        } else if constexpr (std::is_same_v<T, TextArray>) {
                            storage.emplace_back(text_array_literal(v));
                            type = kTextArray;
                        }
                        // storage was reserved up front, so earlier pointers stay valid.
                        pointer = storage.back().c_str();
                    }
                },
                param);
            values.push_back(pointer);
            types.push_back(type);
        }
    }
};

// One value in COPY's text format: \N for null, backslash escapes for the separators.
void append_copy_text(std::string& out, const Value* entry) {
    if (entry == nullptr || is_null(*entry)) {
        out += "\\N";
        return;
    }
    // Strings, JSON and arrays can contain separators and go through the escaping; the texts of
    // bools, numbers and times contain none and are appended directly. A string that reads \N is
    // escaped to \\N and so stays distinct from null. Arrays are escaped twice: first as an array
    // literal, then for COPY.
    const auto escaped = [&out](std::string_view text) { PgConnection::append_copy_escaped(out, text); };
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                out += "\\N";
            else if constexpr (std::is_same_v<T, std::string>)
                escaped(v);
            else if constexpr (std::is_same_v<T, JsonText>)
                escaped(v.text);
            else if constexpr (std::is_same_v<T, bool>)
                out += v ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::int64_t>)
                out += fmt::format_int(v).c_str();
            else if constexpr (std::is_same_v<T, double>)
                out += double_text(v);
            else if constexpr (std::is_same_v<T, TimestampTz> || std::is_same_v<T, LocalDateTime>)
                out += iso_text(v);
            else if constexpr (std::is_same_v<T, TextArray>)
                escaped(text_array_literal(v));
        },
        *entry);
}

// Reads a number that must fill exactly count characters. pos moves only on success, so a caller
// can still tell where the parse stopped.
bool parse_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + count, out);
    if (ec != std::errc() || end != text.data() + pos + count) return false;
    pos += count;
    return true;
}

// Consumes c if it is the next character; otherwise pos stays put, so the caller can try an
// alternative, as parse_civil does with ' ' and 'T'.
bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" (years may be longer than four digits); pos ends after it.
bool parse_civil(std::string_view text, std::size_t& pos, CivilTime& civil) {
    // The year runs up to the first dash and needs at least four characters, so its width comes
    // from the text while the other fields are fixed at two.
    std::size_t year_end = text.find('-', pos);
    if (year_end == std::string_view::npos || year_end - pos < 4) return false;
    if (!parse_digits(text, pos, year_end - pos, civil.year)) return false;
    if (!expect(text, pos, '-') || !parse_digits(text, pos, 2, civil.month) || !expect(text, pos, '-') ||
        !parse_digits(text, pos, 2, civil.day))
        return false;
    if (!expect(text, pos, ' ') && !expect(text, pos, 'T')) return false;
    if (!parse_digits(text, pos, 2, civil.hour) || !expect(text, pos, ':') ||
        !parse_digits(text, pos, 2, civil.minute) || !expect(text, pos, ':') ||
        !parse_digits(text, pos, 2, civil.second))
        return false;
    civil.microsecond = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the sixth are consumed but dropped, which truncates rather than rounds.
            if (digits < 6) civil.microsecond = civil.microsecond * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return false;
        // Scales a short fraction up to microseconds: ".25" gives 25 after two digits, and four
        // more steps make it 250000.
        for (; digits < 6; ++digits) civil.microsecond *= 10;
    }
    return true;
}

// Adapts a list of values to the pointer form that BoundParams takes. The pointers refer into
// params, which must stay alive and unchanged while they are used.
std::vector<const Value*> pointers_to(const Params& params) {
    std::vector<const Value*> out;
    out.reserve(params.size());
    for (const Value& value : params) out.push_back(&value);
    return out;
}

}  // namespace

// Requires a UTC offset of the form +HH, +HH:MM or +HH:MM:SS and rejects anything left over. Such
// text, for example a trailing BC, gives an empty result, and PgResult::value then returns the raw
// text.
std::optional<TimestampTz> parse_timestamptz(std::string_view text) {
    CivilTime civil;
    std::size_t pos = 0;
    if (!parse_civil(text, pos, civil) || pos >= text.size()) return std::nullopt;
    const char sign = text[pos++];
    if (sign != '+' && sign != '-') return std::nullopt;
    int hours = 0, minutes = 0, seconds = 0;
    if (!parse_digits(text, pos, 2, hours)) return std::nullopt;
    if (pos < text.size() && (!expect(text, pos, ':') || !parse_digits(text, pos, 2, minutes))) return std::nullopt;
    if (pos < text.size() && (!expect(text, pos, ':') || !parse_digits(text, pos, 2, seconds))) return std::nullopt;
    if (pos != text.size()) return std::nullopt;
    // The sign applies to the whole sum, so -03:30 gives -12600 seconds and not -3 hours plus 30
    // minutes.
    const std::int32_t offset = (sign == '-' ? -1 : 1) * (hours * 3600 + minutes * 60 + seconds);
    // The civil time is local to the offset, so subtracting it gives UTC: 05:30:00+05:30 has
    // offset 19800 and becomes 00:00:00 UTC. The offset is kept beside the instant.
    return TimestampTz{micros_from_civil(civil) - std::int64_t{offset} * 1'000'000, offset};
}

std::optional<LocalDateTime> parse_timestamp(std::string_view text) {
    CivilTime civil;
    std::size_t pos = 0;
    if (!parse_civil(text, pos, civil) || pos != text.size()) return std::nullopt;
    return LocalDateTime{micros_from_civil(civil)};
}

// Reads a one-dimensional array literal. {a,"b,c",NULL} gives "a", "b,c" and a null element;
// anything malformed gives an empty optional rather than a partial list.
std::optional<TextArray> parse_text_array(std::string_view text) {
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
    TextArray out;
    std::size_t pos = 1;
    // Index of the closing brace. Elements must end at or before it, and reaching it right after
    // an element finishes the list.
    const std::size_t end = text.size() - 1;
    if (pos == end) return out;
    while (true) {
        // Reached with pos at the end only after a comma, so a trailing comma as in {a,} is
        // rejected.
        if (pos >= end) return std::nullopt;
        if (text[pos] == '{') return std::nullopt;  // more than one dimension
        if (text[pos] == '"') {
            std::string element;
            ++pos;
            while (pos < end && text[pos] != '"') {
                if (text[pos] == '\\') ++pos;
                if (pos >= end) return std::nullopt;
                element += text[pos++];
            }
            if (!expect(text, pos, '"')) return std::nullopt;
            out.emplace_back(std::move(element));
        } else {
            std::size_t stop = text.find(',', pos);
            if (stop == std::string_view::npos || stop > end) stop = end;
            std::string_view raw = text.substr(pos, stop - pos);
            // Only the unquoted word means null. A quoted "NULL" takes the branch above and stays
            // a string, matching what text_array_literal writes.
            if (raw == "NULL")
                out.emplace_back(std::nullopt);
            else
                out.emplace_back(std::string(raw));
            pos = stop;
        }
        if (pos == end) return out;
        if (!expect(text, pos, ',')) return std::nullopt;
    }
}

void require_no_nul(std::string_view text) {
    if (std::memchr(text.data(), '\0', text.size()) != nullptr)
        throw DatabaseError("a text value contains a NUL character, which PostgreSQL cannot store");
}

std::string text_array_literal(const TextArray& array) {
    std::string out = "{";
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (i) out += ',';
        if (!array[i]) {
            out += "NULL";
            continue;
        }
        require_no_nul(*array[i]);
        // Quoting each non-null element keeps commas, braces, empty strings and the word NULL as
        // data; inside the quotes only the quote and the backslash need escaping.
        out += '"';
        for (char c : *array[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

// ---- PgResult ----

PgResult::~PgResult() {
    if (result_) PQclear(result_);
}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
    // Without this check, assigning an object to itself would clear the result it still points to.
    if (this != &other) {
        if (result_) PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

int PgResult::row_count() const { return result_ ? PQntuples(result_) : 0; }
int PgResult::column_count() const { return result_ ? PQnfields(result_) : 0; }
std::string PgResult::column_name(int column) const { return PQfname(result_, column); }
std::string PgResult::command_tag() const { return result_ ? PQcmdStatus(result_) : ""; }

std::int64_t PgResult::affected_rows() const {
    if (!result_) return 0;
    const char* text = PQcmdTuples(result_);
    // For commands that report no row count libpq returns an empty string; from_chars then leaves
    // this zero untouched.
    std::int64_t count = 0;
    std::from_chars(text, text + std::strlen(text), count);
    return count;
}

// Converts a field by its column's type. A text that its parser does not accept breaks out of the
// switch and is returned as a string, so callers must be ready for a string even in a typed
// column. row and column must be within the result.
Value PgResult::value(int row, int column) const {
    if (PQgetisnull(result_, row, column)) return std::monostate{};
    const char* raw = PQgetvalue(result_, row, column);
    const std::string_view text(raw, static_cast<std::size_t>(PQgetlength(result_, row, column)));
    switch (PQftype(result_, column)) {
        case kBool:
            return text == "t";
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid: {
            std::int64_t number = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
            // The whole text has to be consumed, so a number followed by other characters is not
            // accepted in part.
            if (ec == std::errc() && end == text.data() + text.size()) return number;
            break;
        }
        case kFloat4:
        case kFloat8:
        case kNumeric: {
            double number = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
            if (ec == std::errc() && end == text.data() + text.size()) return number;
            break;
        }
        case kTimestamptz:
            if (auto stamp = parse_timestamptz(text)) return *stamp;
            break;
        case kTimestamp:
            if (auto stamp = parse_timestamp(text)) return *stamp;
            break;
        case kTextArray:
        case kVarcharArray:
            if (auto array = parse_text_array(text)) return std::move(*array);
            break;
        case kJson:
        case kJsonb:
            return JsonText{std::string(text)};
        case kText:
        case kVarchar:
        case kBpchar:
        case kName:
        case kChar:
        default:
            break;
    }
    // Other types, and values outside what the parsers above read (infinity, BC dates), as text.
    return std::string(text);
}

std::vector<Record> PgResult::records() const {
    std::vector<Record> rows;
    const int row_total = row_count();
    const int columns = column_count();
    rows.reserve(static_cast<std::size_t>(row_total));
    // Names belong to the result, not to a row, so they are fetched once and reused for every
    // record.
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) names.push_back(column_name(c));
    for (int r = 0; r < row_total; ++r) {
        Record record;
        for (int c = 0; c < columns; ++c) record.set(names[static_cast<std::size_t>(c)], value(r, c));
        rows.push_back(std::move(record));
    }
    return rows;
}

// ---- PgConnection ----

std::unique_ptr<PgConnection> PgConnection::open(const ConnectionSettings& settings) {
    const std::string timeout = std::to_string(settings.connect_timeout_seconds);
    // Keywords and values travel separately, so no setting is ever parsed as connection text
    // (expand_dbname = 0) and no connection text holding the password is ever built.
    const char* keywords[] = {"host",
                              "port",
                              "dbname",
                              "user",
                              "password",
                              "connect_timeout",
                              "client_encoding",
                              "options",
                              "fallback_application_name",
                              nullptr};
    // Matched to keywords by position, with a null closing both arrays; a new setting needs an
    // entry at the same place in each. The pointers borrow from settings and timeout, which live
    // until the call returns.
    const char* values[] = {settings.host.c_str(), settings.port.c_str(), settings.database.c_str(),
                            settings.user.c_str(), settings.password.c_str(), timeout.c_str(), "UTF8",
                            // Times are read back in ISO form whatever the server's default style.
                            "-c DateStyle=ISO", "veyra", nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 0);
    if (conn == nullptr) throw DatabaseError("out of memory while connecting to the database");
    // A failed attempt still returns a connection object that must be finished. Its message is
    // copied first, because PQfinish frees the memory it lives in.
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = connection_error(conn);
        PQfinish(conn);
        throw DatabaseError(message);
    }
    PQsetNoticeProcessor(conn, forward_notice, nullptr);
    return std::unique_ptr<PgConnection>(new PgConnection(conn));
}

// Takes ownership of a connection made elsewhere, including a failed one, which is finished here
// before the throw. It sets no session options, so the ISO date style the time parsers rely on has
// to come from the way the connection was made.
std::unique_ptr<PgConnection> PgConnection::adopt(PGconn* conn) {
    if (conn == nullptr) throw DatabaseError("out of memory while connecting to the database");
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = connection_error(conn);
        PQfinish(conn);
        throw DatabaseError(message);
    }
    PQsetNoticeProcessor(conn, forward_notice, nullptr);
    return std::unique_ptr<PgConnection>(new PgConnection(conn));
}

PgConnection::~PgConnection() {
    if (conn_) PQfinish(conn_);
}

PgResult PgConnection::check(PGresult* result) {
    // Takes ownership before anything can throw, so the result is cleared on the error paths as
    // well.
    PgResult owned(result);
    if (result == nullptr) throw DatabaseError(connection_error(conn_));
    switch (PQresultStatus(result)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
        // A started COPY counts as success, since put_copy gets this status from its first command
        // before it sends data.
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
            return owned;
        default:
            break;
    }
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    // The primary message leaves out severity, detail and hint. The full text is used only when
    // the result has no such field, as with errors libpq raises itself.
    std::string message = primary ? one_line(primary) : one_line(PQresultErrorMessage(result));
    if (message.empty()) message = connection_error(conn_);
    // The SQLSTATE goes along so that callers can tell kinds of errors apart without reading the
    // message; it is empty when the server sent none.
    throw DatabaseError(message, state ? state : "");
}

PgResult PgConnection::run(std::string_view sql, const Params& params) {
    const BoundParams bound(pointers_to(params));
    const std::string text(sql);
    // The null lengths and formats mean that all parameters are text, and the final 0 asks for
    // text results, which is the form value() parses. With this call libpq accepts a single
    // statement in sql.
    return check(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), bound.types.data(),
                              bound.values.data(), nullptr, nullptr, 0));
}

// For statements without parameters whose result is not needed, such as BEGIN and ROLLBACK; a
// failure still throws through check.
void PgConnection::exec(std::string_view sql) {
    const std::string text(sql);
    check(PQexec(conn_, text.c_str()));
}

void PgConnection::append_copy_escaped(std::string& out, std::string_view text) {
    // Which bytes COPY's text format cannot take as they are.
    static constexpr auto kSpecial = [] {
        std::array<bool, 256> special{};
        // NUL has no escape in this format; it is listed so that the scan stops there and the
        // switch below throws.
        for (const unsigned char c : {'\\', '\t', '\n', '\r', '\0'}) special[c] = true;
        return special;
    }();
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t run = pos;
        while (run < text.size() && !kSpecial[static_cast<unsigned char>(text[run])]) ++run;
        // Appends the stretch of ordinary bytes in one go instead of byte by byte. For "a", tab,
        // "b" the first pass copies "a" and writes \t, and the second copies "b" and returns.
        out.append(text.data() + pos, run - pos);
        if (run == text.size()) return;
        switch (text[run]) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                throw DatabaseError("a text value contains a NUL character, which PostgreSQL cannot store");
        }
        pos = run + 1;
    }
}

// Takes the values row after row. With width 2, four values a, b, c, d become a tab b newline c
// tab d newline. width must not be zero, and the number of values must be a multiple of it, or the
// last row lacks its newline.
void PgConnection::append_copy_rows(std::string& out, std::span<const Value* const> values, std::size_t width) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        append_copy_text(out, values[i]);
        out += (i + 1) % width == 0 ? '\n' : '\t';
    }
}

// Sends the data and waits for the server's verdict. On return the connection is ready for the
// next command.
void PgConnection::copy_in(std::string_view copy_sql, std::string_view data) {
    send_copy(copy_sql, data);
    wait_for_results();
}

// Returns once the data is handed over, without reading the outcome. An error in the rows shows up
// only in wait_for_results, which must run before the next command.
void PgConnection::send_copy(std::string_view copy_sql, std::string_view data) { put_copy(copy_sql, data, false); }

// Like send_copy, but does not wait for a slow socket. The caller drives the rest with flush_copy
// or copy_result_ready and must end with finish_copy, which also puts the connection back into
// blocking mode.
void PgConnection::start_copy(std::string_view copy_sql, std::string_view data) { put_copy(copy_sql, data, true); }

void PgConnection::put_copy(std::string_view copy_sql, std::string_view data, bool queue) {
    // A COPY statement the server refuses throws here, before any data is sent and before the
    // connection's mode is changed.
    check(PQexec(conn_, std::string(copy_sql).c_str()));
    // Nonblocking, libpq keeps in its buffer what the socket does not take yet.
    if (queue && PQsetnonblocking(conn_, 1) != 0) throw DatabaseError(connection_error(conn_));
    constexpr std::size_t kChunk = 1 << 20;
    std::string failure;
    // The length has to fit libpq's int parameter, so the data goes out in pieces of at most 1
    // MiB; 2.5 MiB takes three calls. A piece may end in the middle of a row, since COPY reads the
    // pieces as one stream.
    for (std::size_t sent = 0; sent < data.size() && failure.empty(); sent += kChunk) {
        const std::size_t length = std::min(kChunk, data.size() - sent);
        if (PQputCopyData(conn_, data.data() + sent, static_cast<int>(length)) != 1) failure = connection_error(conn_);
    }
    // Ending with a message makes the server abort the copy, so a half-sent group never lands.
    if (PQputCopyEnd(conn_, failure.empty() ? nullptr : failure.c_str()) != 1 && failure.empty())
        failure = connection_error(conn_);
    if (!failure.empty()) {
        // The mode is restored and the remaining results are discarded before the throw, because
        // libpq accepts no new command until PQgetResult has returned null.
        if (queue) PQsetnonblocking(conn_, 0);
        while (PGresult* result = PQgetResult(conn_)) PQclear(result);
        throw DatabaseError(failure);
    }
}

bool PgConnection::flush_copy() {
    // A failure is left for finish_copy to report.
    return PQflush(conn_) != 1;
}

bool PgConnection::copy_result_ready() noexcept {
    const int flushed = PQflush(conn_);
    if (flushed == 1) return false;
    // A failure counts as ready, so that the caller goes on to finish_copy and gets the error
    // there instead of polling forever.
    if (flushed != 0 || PQconsumeInput(conn_) == 0) return true;
    // Not busy means PQgetResult can be called without blocking.
    return PQisBusy(conn_) == 0;
}

void PgConnection::finish_copy() {
    int outcome;
    while ((outcome = PQflush(conn_)) == 1) {
        // Reading what the server says meanwhile keeps both sides from waiting on each other's writes.
        pollfd entry{PQsocket(conn_), POLLOUT | POLLIN, 0};
        // Waits without a time limit until the socket can be written or read. A signal only
        // interrupts the wait, and the loop then tries the flush again.
        if (::poll(&entry, 1, -1) < 0 && errno != EINTR) break;
        if ((entry.revents & POLLIN) != 0 && PQconsumeInput(conn_) == 0) break;
    }
    // Leaving the loop by a break keeps outcome at 1, so a poll or read error is reported here as
    // well as a failed flush.
    const std::string failure = outcome == 0 ? std::string() : connection_error(conn_);
    // Blocking mode comes back on both paths, before results are read, so that later commands
    // behave as usual.
    PQsetnonblocking(conn_, 0);
    if (!failure.empty()) {
        while (PGresult* result = PQgetResult(conn_)) PQclear(result);
        throw DatabaseError(failure);
    }
    wait_for_results();
}

// Starts a statement without waiting for it. wait_for_results must follow before the connection is
// used for anything else.
void PgConnection::send(std::string_view sql) {
    if (PQsendQuery(conn_, std::string(sql).c_str()) != 1) throw DatabaseError(connection_error(conn_));
}

void PgConnection::wait_for_results() {
    // The first error is kept and thrown only after the loop. Throwing at once would leave results
    // unread and block the next command, and the first one is closest to the cause.
    std::optional<DatabaseError> error;
    while (PGresult* result = PQgetResult(conn_)) {
        try {
            check(result);
        } catch (const DatabaseError& e) {
            if (!error) error = e;
        }
    }
    if (error) throw *error;
}

void PgConnection::ensure_transaction() {
    // Begins only when idle, so it can be called before each statement. A transaction that has
    // already failed is left as it is, and its error state stays visible to the caller.
    if (transaction_state() == TransactionState::Idle) exec("BEGIN");
}

void PgConnection::commit() {
    if (transaction_state() == TransactionState::Idle) return;
    // check does not catch an aborted transaction here, because the server answers with a
    // successful status; only the command tag shows what happened.
    PgResult result = check(PQexec(conn_, "COMMIT"));
    // The server answers COMMIT of an aborted transaction with ROLLBACK; the work is lost, so say so.
    if (result.command_tag() == "ROLLBACK")
        throw DatabaseError("the transaction was aborted by an earlier error and has been rolled back");
}

void PgConnection::rollback() {
    // With no transaction open this does nothing, so cleanup code can call it without asking
    // first.
    if (transaction_state() == TransactionState::Idle) return;
    exec("ROLLBACK");
}

TransactionState PgConnection::transaction_state() const {
    switch (PQtransactionStatus(conn_)) {
        case PQTRANS_IDLE:
            return TransactionState::Idle;
        case PQTRANS_ACTIVE:
            return TransactionState::Active;
        case PQTRANS_INTRANS:
            return TransactionState::InTransaction;
        case PQTRANS_INERROR:
            return TransactionState::InError;
        // libpq reports an unknown state when the connection is bad. It is not Idle, so commit and
        // rollback still send their command and then throw.
        default:
            return TransactionState::Unknown;
    }
}

// Tells what libpq last noticed and sends or reads nothing, so a connection the server has since
// closed can still look good; probe_alive reads the socket to find out.
bool PgConnection::is_ok() const { return PQstatus(conn_) == CONNECTION_OK; }

bool PgConnection::probe_alive() {
    if (!is_ok()) return false;
    // Asks only for readable data. On an idle connection silence is normal: poll returns 0 at
    // once, the loop is skipped and the last known status decides.
    pollfd entry{PQsocket(conn_), POLLIN, 0};
    if (entry.fd < 0) return false;
    // A terminated backend sends its last error and then closes: the first read takes the message,
    // a later one meets the end of the stream. libpq's socket is non-blocking, so neither waits.
    for (int round = 0; round < 16 && ::poll(&entry, 1, 0) > 0; ++round) {
        if (PQconsumeInput(conn_) == 0 || !is_ok()) return false;
        while (PGnotify* notify = PQnotifies(conn_)) PQfreemem(notify);
    }
    return is_ok();
}

}  // namespace veyra
