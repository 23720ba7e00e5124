/*
 * Checks how PgConnection carries values to and from a live PostgreSQL server, as bound
 * parameters, as result text and as COPY data, and how it reports failures. Most tests open a
 * connection, send values of several kinds and compare what the server returns with what went in.
 * The timestamp and array parsers are also tested alone on fixed strings, without a server. Error
 * tests go on using the same connection afterwards, since a failure must not leave it unusable.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/store/database.h"
#include "core/store/pg_connection.h"
#include "support/test_support.h"

using namespace veyra;

namespace {

// Gives each caller a session of its own, so a SET TimeZone or a temporary table in one test does
// not reach another.
std::unique_ptr<PgConnection> open_test_connection() {
    return PgConnection::open(DatabaseSettings::from_document(veyra::testing::test_config()).connection_settings());
}

// One bound value read back through the server, cast to `type` there.
Value round_trip(PgConnection& conn, const Value& value, const std::string& type) {
    // The value travels as a bound parameter, but a type name cannot be one, so it is joined into
    // the SQL text; pass only fixed type names.
    const auto rows = conn.run("SELECT $1::" + type + " AS v", {value}).records();
    return rows.at(0).get("v");
}

}  // namespace

// The values are chosen to expose lossy steps. -9007199254740993 is one past 2^53 in size, so a
// detour through double would change it. The quoted SQL must come back as plain text. The array
// sets a null element beside the string "NULL" and an empty string. The type json keeps its text
// as written, whereas jsonb would reorder the keys and break the comparison.
TEST(PgValues, EveryKindSurvivesTheRoundTripThroughTheServer) {
    auto conn = open_test_connection();
    const TimestampTz india{1714550400'123456, 19800};  // 2024-05-01 08:00:00.123456 UTC written at +05:30
    const TextArray tricky{"plain", std::nullopt, "with \"quotes\" and \\ back", "a,b {c}", "NULL", "", "é ✓"};
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value{}, "text"},
        {true, "boolean"},
        {false, "boolean"},
        {std::int64_t{-9'007'199'254'740'993}, "bigint"},
        {0.1, "double precision"},
        {1e300, "double precision"},
        {std::string("it's; DROP TABLE audit_events; -- é"), "text"},
        {india, "timestamptz"},
        {LocalDateTime{1714550400'000001}, "timestamp"},
        {tricky, "text[]"},
        {TextArray{}, "text[]"},
        {JsonText{R"({"z": 1, "a": [true, null]})"}, "json"},
    };
    for (const auto& [value, type] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(round_trip(*conn, value, type), value);
    }
    // Values the parsers do not read come back as the server's text rather than failing.
    EXPECT_EQ(conn->run("SELECT 'infinity'::timestamptz AS v").records().at(0).get("v"),
              Value{std::string("infinity")});
    EXPECT_EQ(conn->run("SELECT '10.0.0.1'::inet AS v").records().at(0).get("v"), Value{std::string("10.0.0.1")});
    // NaN is not equal to itself, so it cannot go in the table above and is checked with isnan.
    const Value nan = round_trip(*conn, std::nan(""), "double precision");
    EXPECT_TRUE(std::isnan(std::get<double>(nan)));
}

// PostgreSQL stores only the instant and prints it in the session's zone. The value sent with
// offset 0 therefore comes back with -9000 seconds, as 05:30 at -02:30, which is still 08:00 UTC.
TEST(PgValues, ZoneAwareTimesKeepTheSessionOffsetAndTheInstant) {
    auto conn = open_test_connection();
    conn->exec("SET TimeZone = 'America/St_Johns'");  // -02:30 in summer
    const TimestampTz utc{1714550400'000000, 0};
    const Value back = round_trip(*conn, utc, "timestamptz");
    ASSERT_TRUE(std::holds_alternative<TimestampTz>(back));
    EXPECT_EQ(std::get<TimestampTz>(back).utc_micros, utc.utc_micros);
    EXPECT_EQ(std::get<TimestampTz>(back).offset_seconds, -(2 * 3600 + 30 * 60));
}

TEST(PgValues, ServerTextParsers) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> utc_micros;
        std::int32_t offset = 0;
    };
    const std::int64_t base = 1714550400'000000;  // 2024-05-01 08:00:00 UTC
    // The offset is subtracted from the written time: 10:00:00.5 at +02 is 08:00:00.5 UTC, and
    // 04:56:02 at -03:03:58 is again 08:00:00, so offsets with seconds count too. Infinity, a
    // missing offset and a malformed one give no value.
    const std::vector<Case> stamps = {
        {"2024-05-01 08:00:00+00", base, 0},
        {"2024-05-01 10:00:00.5+02", base + 500000, 7200},
        {"2024-05-01 13:30:00.000001+05:30", base + 1, 19800},
        {"2024-05-01 04:56:02-03:03:58", base, -(3 * 3600 + 3 * 60 + 58)},
        {"infinity", std::nullopt},
        {"2024-05-01 08:00:00", std::nullopt},
        {"2024-05-01 08:00:00+0x", std::nullopt},
    };
    for (const auto& c : stamps) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_timestamptz(c.text);
        // Has to be an ASSERT: the lines below read c.utc_micros whenever parsing succeeded, which
        // is valid only if both sides agree.
        ASSERT_EQ(parsed.has_value(), c.utc_micros.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->utc_micros, *c.utc_micros);
            EXPECT_EQ(parsed->offset_seconds, c.offset);
        }
    }

    // A bare NULL is a null element, while a quoted one is the four-letter string. Nested arrays,
    // explicit bounds and an unclosed quote are refused as a whole, never returned in part.
    const std::vector<std::pair<std::string, std::optional<TextArray>>> arrays = {
        {"{}", TextArray{}},
        {"{a,NULL,\"NULL\",\"b c\",\"q\\\"\\\\\"}", TextArray{"a", std::nullopt, "NULL", "b c", "q\"\\"}},
        {"{\"\"}", TextArray{""}},
        {"{{a,b},{c,d}}", std::nullopt},
        {"[0:1]={a,b}", std::nullopt},
        {"{\"open}", std::nullopt},
    };
    for (const auto& [text, expected] : arrays) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_text_array(text), expected);
    }
}

TEST(PgValues, FailuresCarryTheServerTextAndTheConnectionStaysUsable) {
    auto conn = open_test_connection();
    try {
        conn->run("SELECT * FROM no_such_table");
        FAIL() << "no error";
    } catch (const DatabaseError& error) {
        EXPECT_STREQ(error.what(), "relation \"no_such_table\" does not exist");
        EXPECT_EQ(error.sqlstate(), "42P01");
    }
    // PostgreSQL cannot hold NUL in text; sending it cut short would store a different value.
    EXPECT_THROW(conn->run("SELECT $1::text", {std::string("a\0b", 3)}), DatabaseError);
    EXPECT_THROW(conn->run("SELECT $1::text[]", {TextArray{std::string("a\0b", 3)}}), DatabaseError);

    // With a transaction open, the division by zero leaves it in the failed state. PostgreSQL
    // answers a COMMIT there with a rollback and no error of its own, so commit() has to notice
    // this and throw. Afterwards the connection is idle and takes new queries.
    conn->ensure_transaction();
    EXPECT_THROW(conn->run("SELECT 1/0"), DatabaseError);
    EXPECT_EQ(conn->transaction_state(), TransactionState::InError);
    // A commit that the server turns into a rollback must not look like success.
    EXPECT_THROW(conn->commit(), DatabaseError);
    EXPECT_EQ(conn->transaction_state(), TransactionState::Idle);
    EXPECT_EQ(conn->run("SELECT 1 AS one").records().at(0).get("one"), Value{std::int64_t{1}});
}

TEST(PgValues, CopyTextCarriesSeparatorsAndEveryKind) {
    auto conn = open_test_connection();
    conn->exec(
        "CREATE TEMP TABLE copy_kinds (t text, b boolean, n bigint, d double precision, z timestamptz, "
        "l timestamp, a text[], j json)");
    // Tab, newline, carriage return and backslash all have a meaning in COPY text, and a bare \N
    // stands for NULL; unless escaped, this value would split the row or lose characters.
    const Value text{std::string("tab\there\nnew line\r\\N back\\slash é")};
    const Value flag{true}, number{std::int64_t{-42}}, real{2.5}, zoned{TimestampTz{1714550400'000001, -3600}},
        local{LocalDateTime{1714550400'000000}}, array{TextArray{"a\tb", std::nullopt, "q\"\\"}},
        json{JsonText{"{\"k\": \"line\\nbreak\"}"}};
    // The order must match the columns of copy_kinds, because the COPY below names none. A null
    // pointer stands for SQL NULL, as in the second row.
    const std::vector<const Value*> row = {&text, &flag, &number, &real, &zoned, &local, &array, &json};
    const std::vector<const Value*> nulls(8, nullptr);
    std::string data;
    PgConnection::append_copy_rows(data, row, 8);
    // Appends to the same buffer as the call before, so a single copy_in sends both rows.
    PgConnection::append_copy_rows(data, nulls, 8);
    conn->copy_in("COPY copy_kinds FROM STDIN", data);
    const auto rows = conn->run("SELECT * FROM copy_kinds").records();
    ASSERT_EQ(rows.size(), 2u);
    std::size_t column = 0;
    for (const auto& [name, value] : rows[0]) EXPECT_EQ(value, *row[column++]) << name;
    for (const auto& [name, value] : rows[1]) EXPECT_TRUE(is_null(value)) << name;

    // A value PostgreSQL cannot hold is refused before anything is sent; a bad value aborts the copy.
    const Value nul{std::string("a\0b", 3)};
    const std::vector<const Value*> bad = {&nul, &flag, &number, &real, &zoned, &local, &array, &json};
    std::string refused;
    EXPECT_THROW(PgConnection::append_copy_rows(refused, bad, 8), DatabaseError);
    // As a string this is valid, so append_copy_rows accepts it; only the server, reading it for
    // the timestamptz column, can reject it.
    const Value not_a_time{std::string("yesterday-ish")};
    const std::vector<const Value*> wrong = {&text, &flag, &number, &real, &not_a_time, &local, &array, &json};
    std::string wrong_data;
    PgConnection::append_copy_rows(wrong_data, wrong, 8);
    EXPECT_THROW(conn->copy_in("COPY copy_kinds FROM STDIN", wrong_data), DatabaseError);
    // Still the two rows from the first copy: the rejected one added nothing, and the connection
    // accepts queries after it.
    EXPECT_EQ(conn->run("SELECT count(*) AS n FROM copy_kinds").records().at(0).get("n"), Value{std::int64_t{2}});
}
