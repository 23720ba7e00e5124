/*
 * Checks the text forms of times, uptimes and grouped numbers, and the clocks that tests can move
 * by hand. Most cases pair an input with its exact expected text, and dates enter as civil fields
 * turned into microseconds by one shared helper.
 */
#include <gtest/gtest.h>

#include "core/base/monotonic_clock.h"
#include "core/base/time_text.h"

using namespace veyra;

namespace {
std::int64_t micros(int y, int mo, int d, int h, int mi, int s, int us) {
    return micros_from_civil(CivilTime{y, mo, d, h, mi, s, us});
}
}  // namespace

TEST(IsoText, ZoneAwareAndLocalForms) {
    // The first number is the instant in UTC and the second the zone's offset in seconds, which is
    // added before printing: 08:00 with 7200 reads 10:00+02:00.
    const struct {
        TimestampTz value;
        const char* expected;
    } zoned[] = {
        {{micros(2024, 5, 1, 10, 0, 0, 0), 0}, "2024-05-01T10:00:00+00:00"},
        {{micros(2024, 5, 1, 8, 0, 0, 123456), 7200}, "2024-05-01T10:00:00.123456+02:00"},
        {{micros(2024, 5, 1, 15, 0, 0, 1), -5 * 3600}, "2024-05-01T10:00:00.000001-05:00"},
        {{micros(1999, 12, 31, 23, 59, 59, 0), 0}, "1999-12-31T23:59:59+00:00"},
        {{micros(2024, 2, 29, 0, 0, 0, 0), 19800}, "2024-02-29T05:30:00+05:30"},
    };
    for (const auto& c : zoned) EXPECT_EQ(iso_text(c.value), c.expected);
    EXPECT_EQ(iso_text(LocalDateTime{micros(2026, 12, 15, 11, 25, 56, 0)}), "2026-12-15T11:25:56");
    // The fraction appears only when it is not zero, and then padded to six digits: 500 gives
    // .000500.
    EXPECT_EQ(iso_text(LocalDateTime{micros(2026, 12, 15, 11, 25, 56, 500)}), "2026-12-15T11:25:56.000500");
}

TEST(IsoText, CivilRoundTripAcrossCenturies) {
    // 1 March follows the possible leap day: 1900 and 2100 have none, 2000 and 2400 do. 1900 also
    // lies before 1970.
    for (int year : {1900, 1970, 2000, 2038, 2100, 2400}) {
        const CivilTime c{year, 3, 1, 1, 2, 3, 4};
        const CivilTime back = civil_from_micros(micros_from_civil(c));
        EXPECT_EQ(back.year, year);
        EXPECT_EQ(back.month, 3);
        EXPECT_EQ(back.day, 1);
        EXPECT_EQ(back.microsecond, 4);
    }
}

TEST(LocalFormats, StrftimeFields) {
    const LocalDateTime t{micros(2026, 1, 2, 3, 4, 5, 0)};
    EXPECT_EQ(format_local(t, "%Y-%m-%d %H:%M"), "2026-01-02 03:04");
    EXPECT_EQ(format_local(t, "%Y%m%d_%H%M%S"), "20260102_030405");
}

TEST(Uptime, Text) {
    // Part seconds are cut, not rounded, so 59.9 stays 0:00:59. 26 * 3600 + 184 is one day plus
    // 7384 seconds, hence 2:03:04.
    const std::pair<double, const char*> cases[] = {
        {0, "0:00:00"},           {59.9, "0:00:59"},          {247, "0:04:07"},
        {86399, "23:59:59"},      {86400, "1 day, 0:00:00"},  {26 * 3600 + 184, "1 day, 2:03:04"},
        {2 * 86400 + 10815, "2 days, 3:00:15"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(uptime_text(seconds), text) << seconds;
}

TEST(Grouping, Thousands) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
        {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(group_thousands(value), text);
}

TEST(Clocks, ManualClockAdvances) {
    ManualClock clock(std::chrono::system_clock::time_point{std::chrono::seconds(1000)});
    clock.advance(std::chrono::seconds(301));
    EXPECT_EQ(clock.utc_now().utc_micros, 1301 * 1'000'000LL);
}

TEST(Clocks, MonotonicClocksNeverGoBack) {
    ManualMonotonicClock manual;
    const auto start = manual.now();
    manual.advance(std::chrono::minutes(5));
    EXPECT_EQ(manual.now() - start, std::chrono::minutes(5));
    EXPECT_THROW(manual.advance(std::chrono::seconds(-1)), std::invalid_argument);
    // The refused step must leave the reading where it was.
    EXPECT_EQ(manual.now() - start, std::chrono::minutes(5));

    const auto host = monotonic_clock();
    auto previous = host->now();
    for (int i = 0; i < 1000; ++i) {
        const auto reading = host->now();
        // Two readings in a row may be equal, so only a smaller one fails.
        EXPECT_GE(reading, previous);
        previous = reading;
    }
}
