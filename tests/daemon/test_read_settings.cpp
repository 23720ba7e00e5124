// processing.max_clock_skew_minutes and processing.max_finding_lines: the default when absent, whole
// numbers in range, and the one message for every value of the wrong kind.
#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/settings/read_settings.h"

namespace veyra {
namespace {

TEST(ReadSettings, ClockSkewMinutes) {
    struct Case {
        const char* processing;
        std::int64_t minutes;  // -1: refused
    };
    const Case cases[] = {
        {R"({})", 10},
        {R"({"max_clock_skew_minutes": null})", 10},
        {R"({"max_clock_skew_minutes": 0})", 0},
        {R"({"max_clock_skew_minutes": 90})", 90},
        {R"({"max_clock_skew_minutes": 30.0})", 30},
        {R"({"max_clock_skew_minutes": 525600})", 525600},
        {R"({"max_clock_skew_minutes": 525601})", -1},
        {R"({"max_clock_skew_minutes": -1})", -1},
        {R"({"max_clock_skew_minutes": 2.5})", -1},
        {R"({"max_clock_skew_minutes": "10"})", -1},
        {R"({"max_clock_skew_minutes": true})", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processing);
        const Json processing = Json::parse(c.processing);
        if (c.minutes >= 0) {
            EXPECT_EQ(ReadSettings::from_processing_config(processing).max_clock_skew_minutes, c.minutes);
            continue;
        }
        try {
            ReadSettings::from_processing_config(processing);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& error) {
            EXPECT_EQ(std::string(error.what()).rfind("'processing.max_clock_skew_minutes' must be a whole number "
                                                      "of minutes from 0 to 525600, not ",
                                                      0),
                      0u)
                << error.what();
        }
    }
}

TEST(ReadSettings, MaxFindingLines) {
    struct Case {
        const char* processing;
        std::int64_t lines;  // -1: refused
    };
    const Case cases[] = {
        {R"({})", 100},
        {R"({"max_finding_lines": null})", 100},
        {R"({"max_finding_lines": 0})", 0},
        {R"({"max_finding_lines": 3})", 3},
        {R"({"max_finding_lines": 3.0})", 3},
        {R"({"max_finding_lines": 2.5})", -1},
        {R"({"max_finding_lines": -1})", -1},
        {R"({"max_finding_lines": "3"})", -1},
        {R"({"max_finding_lines": false})", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processing);
        const Json processing = Json::parse(c.processing);
        if (c.lines >= 0) {
            EXPECT_EQ(ReadSettings::from_processing_config(processing).max_finding_lines, c.lines);
            continue;
        }
        EXPECT_THROW(ReadSettings::from_processing_config(processing), ConfigError);
    }
}

}  // namespace
}  // namespace veyra
