#include "core/store/binary_copy.h"

#include <bit>
#include <limits>
#include <type_traits>

namespace veyra::binary_copy {
namespace {

// Every integer of the format is in network order.
template <typename T>
void put_big_endian(char* at, T value) {
    using U = std::make_unsigned_t<T>;
    auto bits = static_cast<U>(value);
    for (std::size_t i = sizeof(U); i-- > 0;) {
        at[i] = static_cast<char>(bits & 0xFFU);
        bits = static_cast<U>(bits >> 8U);
    }
}

template <typename T>
void big_endian(std::string& out, T value) {
    out.append(sizeof(T), '\0');
    put_big_endian(out.data() + out.size() - sizeof(T), value);
}

std::int32_t length_of(std::string_view value) {
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw DatabaseError("a text value is too long for one COPY field");
    return static_cast<std::int32_t>(value.size());
}

constexpr std::int32_t kTextOid = 25;
// 2000-01-01 00:00:00 UTC, the server's epoch, in microseconds after the Unix one.
constexpr std::int64_t kServerEpochMicros = 946'684'800'000'000;

}  // namespace

void start(std::string& out) {
    static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
    out.append(kSignature, sizeof kSignature);  // the signature ends with its NUL byte
    big_endian<std::int32_t>(out, 0);           // flags: no OIDs
    big_endian<std::int32_t>(out, 0);           // no header extension
}

void finish(std::string& out) { big_endian<std::int16_t>(out, -1); }

void row(std::string& out, std::int16_t fields) { big_endian(out, fields); }

void null(std::string& out) { big_endian<std::int32_t>(out, -1); }

void text(std::string& out, std::string_view value) {
    require_no_nul(value);
    big_endian(out, length_of(value));
    out.append(value);
}

void int4(std::string& out, std::int32_t value) {
    big_endian<std::int32_t>(out, 4);
    big_endian(out, value);
}

void int8(std::string& out, std::int64_t value) {
    big_endian<std::int32_t>(out, 8);
    big_endian(out, value);
}

void float8(std::string& out, double value) {
    big_endian<std::int32_t>(out, 8);
    big_endian(out, std::bit_cast<std::int64_t>(value));
}

void timestamptz(std::string& out, const TimestampTz& value) {
    int8(out, value.utc_micros - kServerEpochMicros);
}

void text_array(std::string& out, const TextArray& values) {
    // The field's length comes first: its place is kept and filled in once the array is written, so
    // the two arrays of each finding need no text of their own.
    const std::size_t length_at = out.size();
    big_endian<std::int32_t>(out, 0);
    bool has_null = false;
    for (const auto& value : values) has_null = has_null || !value;
    big_endian<std::int32_t>(out, values.empty() ? 0 : 1);  // dimensions
    big_endian<std::int32_t>(out, has_null ? 1 : 0);
    big_endian<std::int32_t>(out, kTextOid);
    if (!values.empty()) {
        if (values.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw DatabaseError("an array is too long for one COPY field");
        big_endian(out, static_cast<std::int32_t>(values.size()));
        big_endian<std::int32_t>(out, 1);  // lower bound
    }
    for (const auto& value : values) {
        if (value)
            text(out, *value);
        else
            null(out);
    }
    put_big_endian(out.data() + length_at, length_of(std::string_view(out).substr(length_at + 4)));
}

}  // namespace veyra::binary_copy
