// processing.max_clock_skew_minutes: the default when absent, whole minutes in range, and the one
// message for every value of the wrong kind.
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

}  // namespace
}  // namespace veyra
