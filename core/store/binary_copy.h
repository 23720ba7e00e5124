#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/time_text.h"
#include "core/store/pg_connection.h"

namespace veyra::binary_copy {

// Rows for `COPY ... FROM STDIN WITH (FORMAT binary)`. The server then parses no text for numbers,
// times and arrays, and the client escapes nothing: in an attack, millions of findings and alert rows
// go this way, and the server's time per row is what bounds the cycle.
//
// A stream is start(), then per row: row(n) and n values, then finish(). Text goes as it is; a NUL in
// it throws DatabaseError, as the text format's encoder does, since PostgreSQL cannot store one.

void start(std::string& out);
void finish(std::string& out);
void row(std::string& out, std::int16_t fields);

void null(std::string& out);
void text(std::string& out, std::string_view value);
void int4(std::string& out, std::int32_t value);
void int8(std::string& out, std::int64_t value);
void float8(std::string& out, double value);
void timestamptz(std::string& out, const TimestampTz& value);
// A one-dimensional text[] (element type text), NULL elements kept; an empty array has no dimension.
void text_array(std::string& out, const TextArray& values);

}  // namespace veyra::binary_copy
