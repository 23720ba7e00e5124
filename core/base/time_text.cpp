/*
 * Converts between microsecond counts, calendar fields and text. Calendar text goes through
 * civil_from_micros, which splits a count into the fields that date_time_text or format_local then
 * prints; a zone-aware stamp first has its offset added, so the same split yields its wall-clock
 * time. Counts before 1970 are negative, and floor division keeps their time of day from turning
 * negative too. Uptimes and grouped numbers are formatted apart from the calendar code.
 */
#include "core/base/time_text.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace veyra {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Rounds toward minus infinity, where plain division rounds toward zero. One microsecond before
// the epoch, floor_div(-1, kMicrosPerDay) is -1 rather than 0, which leaves 86'399'999'999
// microseconds of that day, or 23:59:59.999999.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string date_time_text(std::int64_t micros) {
    const CivilTime c = civil_from_micros(micros);
    std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                   c.minute, c.second);
    if (c.microsecond != 0) text += fmt::format(".{:06d}", c.microsecond);
    return text;
}

}  // namespace

// Expects a month from 1 to 12. Years are counted from March, so a leap day comes last and needs
// no special case: 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080, and 4
// * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(int year, int month, int day) {
    // Howard Hinnant's algorithm.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * static_cast<unsigned>(month + (month > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(day) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime civil_from_micros(std::int64_t micros) {
    const std::int64_t days = floor_div(micros, kMicrosPerDay);
    std::int64_t rest = micros - days * kMicrosPerDay;
    CivilTime c;
    c.hour = static_cast<int>(rest / (3600 * kMicrosPerSecond));
    rest %= 3600 * kMicrosPerSecond;
    c.minute = static_cast<int>(rest / (60 * kMicrosPerSecond));
    rest %= 60 * kMicrosPerSecond;
    c.second = static_cast<int>(rest / kMicrosPerSecond);
    c.microsecond = static_cast<int>(rest % kMicrosPerSecond);

    const std::int64_t z = days + 719468;
    // The subtraction makes truncating division round down for negative z, so doe stays within 0
    // to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so 10 and 11 are January and February, which belong to the next
    // calendar year.
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0));
    return c;
}

std::int64_t micros_from_civil(const CivilTime& c) {
    return days_from_civil(c.year, c.month, c.day) * kMicrosPerDay +
           ((static_cast<std::int64_t>(c.hour) * 60 + c.minute) * 60 + c.second) * kMicrosPerSecond + c.microsecond;
}

std::string iso_text(const TimestampTz& value) {
    std::string text = date_time_text(value.utc_micros + static_cast<std::int64_t>(value.offset_seconds) * kMicrosPerSecond);
    const int offset = value.offset_seconds;
    const int magnitude = std::abs(offset);
    // The sign is printed apart from the hours because -1800 / 3600 is 0 and would lose it: -1800
    // gives "-00:30".
    text += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude / 60) % 60);
    if (magnitude % 60 != 0) text += fmt::format(":{:02d}", magnitude % 60);
    return text;
}

std::string iso_text(const LocalDateTime& value) { return date_time_text(value.micros); }

std::string format_local(const LocalDateTime& value, const char* format) {
    const CivilTime c = civil_from_micros(value.micros);
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_wday = static_cast<int>(((days_from_civil(c.year, c.month, c.day) + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    tm.tm_isdst = -1;
    char buffer[256];
    // strftime returns 0 when the text and its terminator do not fit in the buffer, so an overlong
    // result comes back empty.
    const size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

LocalDateTime to_local(std::chrono::system_clock::time_point time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(floor_div(micros, kMicrosPerSecond));
    std::tm local{};
    // Used only for the zone offset in force at that second, daylight saving included; the
    // microseconds come from the original count.
    localtime_r(&seconds, &local);
    return LocalDateTime{micros + static_cast<std::int64_t>(local.tm_gmtoff) * kMicrosPerSecond};
}

TimestampTz to_utc(std::chrono::system_clock::time_point time) {
    return TimestampTz{std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count(), 0};
}

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

std::string uptime_text(double seconds) {
    if (!(seconds > 0)) seconds = 0;  // also maps NaN to zero
    const auto whole = static_cast<std::int64_t>(std::floor(seconds));
    const std::int64_t days = whole / 86400;
    const std::int64_t rest = whole % 86400;
    std::string clock = fmt::format("{}:{:02d}:{:02d}", rest / 3600, (rest / 60) % 60, rest % 60);
    if (days == 0) return clock;
    return fmt::format("{} {}, {}", days, days == 1 ? "day" : "days", clock);
}

std::string group_thousands(std::int64_t value) {
    // Adding one before negating keeps the smallest int64 in range, as its magnitude does not fit
    // in int64.
    const std::string digits = std::to_string(value < 0 ? -(value + 1) + 1ULL : static_cast<unsigned long long>(value));
    std::string out;
    const size_t lead = digits.size() % 3;
    for (size_t i = 0; i < digits.size(); ++i) {
        // For 1234567 lead is 1, so commas go before indexes 1 and 4; for 123456 lead is 0, and
        // the test on i prevents a leading comma.
        if (i != 0 && i % 3 == lead) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

}  // namespace veyra
