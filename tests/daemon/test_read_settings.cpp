// processing.max_clock_skew_minutes and processing.max_finding_lines: the default when absent, whole
// numbers in range, and the one message for every value of the wrong kind.
#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/settings/read_settings.h"

namespace veyra {
namespace {

// Both settings share one table, with a member pointer selecting the field to compare. A missing
// key and an explicit null both give the default, 10 minutes or 100 lines.
TEST(ReadSettings, WholeNumbersInRange) {
    struct Case {
        const char* processing;
        std::int64_t ReadSettings::*member;
        // Accepted values start at 0, so -1 is free to mark a refusal.
        std::int64_t value;   // -1: refused
        const char* refusal;  // the message's start, for a refused value
    };
    constexpr auto skew = &ReadSettings::max_clock_skew_minutes;
    constexpr auto lines = &ReadSettings::max_finding_lines;
    // Both texts stop after "not ", because what follows depends on the value given.
    const char* skew_refused = "'processing.max_clock_skew_minutes' must be a whole number of minutes from 0 to 525600, not ";
    const char* lines_refused = "'processing.max_finding_lines' must be a whole number of lines from 0 to 1000000000, not ";
    // A number with a zero fraction counts as whole, so 30.0 is read as 30 while 2.5 is refused.
    // Strings and booleans are refused, not converted. 525600 and 525601 sit on either side of the
    // upper limit.
    const Case cases[] = {
        {R"({})", skew, 10, nullptr},
        {R"({"max_clock_skew_minutes": null})", skew, 10, nullptr},
        {R"({"max_clock_skew_minutes": 0})", skew, 0, nullptr},
        {R"({"max_clock_skew_minutes": 90})", skew, 90, nullptr},
        {R"({"max_clock_skew_minutes": 30.0})", skew, 30, nullptr},
        {R"({"max_clock_skew_minutes": 525600})", skew, 525600, nullptr},
        {R"({"max_clock_skew_minutes": 525601})", skew, -1, skew_refused},
        {R"({"max_clock_skew_minutes": -1})", skew, -1, skew_refused},
        {R"({"max_clock_skew_minutes": 2.5})", skew, -1, skew_refused},
        {R"({"max_clock_skew_minutes": "10"})", skew, -1, skew_refused},
        {R"({"max_clock_skew_minutes": true})", skew, -1, skew_refused},
        {R"({})", lines, 100, nullptr},
        {R"({"max_finding_lines": null})", lines, 100, nullptr},
        {R"({"max_finding_lines": 0})", lines, 0, nullptr},
        {R"({"max_finding_lines": 3})", lines, 3, nullptr},
        {R"({"max_finding_lines": 3.0})", lines, 3, nullptr},
        {R"({"max_finding_lines": 2.5})", lines, -1, lines_refused},
        {R"({"max_finding_lines": -1})", lines, -1, lines_refused},
        {R"({"max_finding_lines": "3"})", lines, -1, lines_refused},
        {R"({"max_finding_lines": false})", lines, -1, lines_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processing);
        const Json processing = Json::parse(c.processing);
        if (c.value >= 0) {
            EXPECT_EQ(ReadSettings::from_processing_config(processing).*c.member, c.value);
            continue;
        }
        try {
            ReadSettings::from_processing_config(processing);
            // Reached only if the call did not throw. An exception other than ConfigError is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& error) {
            // rfind with position 0 can match only at the start, so this is a prefix check.
            EXPECT_EQ(std::string(error.what()).rfind(c.refusal, 0), 0u) << error.what();
        }
    }
}

}  // namespace
}  // namespace veyra
