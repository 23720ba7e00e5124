// The monitoring section: which listener addresses are taken, which are refused and why.
#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/base/monitoring_settings.h"

namespace veyra {
namespace {

// One row of the table of accepted documents. Without an address the row expects no listener, and
// loopback is not looked at. loopback defaults to true, so only the rows with other addresses set
// it.
struct Case {
    const char* name;
    const char* document;
    std::optional<std::string> address;  // as shown; absent: no listener
    bool loopback = true;
};

TEST(MonitoringSettings, AddressesThatAreTaken) {
    // An absent or null section gives the default address, while an empty listen is a choice of
    // its own and gives none. allow_non_loopback is taken as the number 1 as well as true. Port 0
    // is kept as written; the system picks a free port when it is bound.
    const std::vector<Case> cases = {
        {"section absent", R"({})", "127.0.0.1:9717"},
        {"section null", R"({"monitoring": null})", "127.0.0.1:9717"},
        {"listen empty turns it off", R"({"monitoring": {"listen": ""}})", std::nullopt},
        {"another loopback address", R"({"monitoring": {"listen": "127.0.0.2:8080"}})", "127.0.0.2:8080"},
        {"IPv6 loopback", R"({"monitoring": {"listen": "[::1]:9717"}})", "[::1]:9717"},
        {"localhost", R"({"monitoring": {"listen": "localhost:9717"}})", "localhost:9717"},
        {"any free port", R"({"monitoring": {"listen": "127.0.0.1:0"}})", "127.0.0.1:0"},
        {"all addresses when allowed", R"({"monitoring": {"listen": "0.0.0.0:9717", "allow_non_loopback": true}})",
         "0.0.0.0:9717", false},
        {"IPv6 address when allowed", R"({"monitoring": {"listen": "[2001:db8::1]:9717", "allow_non_loopback": 1}})",
         "[2001:db8::1]:9717", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MonitoringSettings settings = MonitoringSettings::from_json(Json::parse(c.document));
        // Both sides must agree on whether there is an address before either optional is
        // dereferenced below.
        ASSERT_EQ(settings.address.has_value(), c.address.has_value());
        if (!settings.address) continue;
        EXPECT_EQ(settings.address->text(), *c.address);
        EXPECT_EQ(settings.address->is_loopback(), c.loopback);
        // The URL reuses the shown text, so an IPv6 address keeps its brackets, without which the
        // port could not be told from the last group.
        EXPECT_EQ(settings.address->url("/healthz"), "http://" + *c.address + "/healthz");
    }
}

TEST(MonitoringSettings, RefusedWithTheKeyNamed) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"monitoring": {"listen": "0.0.0.0:9717"}})", "not a loopback address"},
        {R"({"monitoring": {"listen": "10.1.2.3:9717", "allow_non_loopback": false}})", "not a loopback address"},
        {R"({"monitoring": {"listen": "[::]:9717"}})", "not a loopback address"},
        {R"({"monitoring": {"listen": "127.0.0.1"}})", "'monitoring.listen' must be host:port (no port)"},
        {R"({"monitoring": {"listen": "127.0.0.1:"}})", "a port from 0 to 65535"},
        {R"({"monitoring": {"listen": "127.0.0.1:65536"}})", "a port from 0 to 65535"},
        {R"({"monitoring": {"listen": "127.0.0.1:80x"}})", "a port from 0 to 65535"},
        {R"({"monitoring": {"listen": "::1:9717"}})", "an IPv4 address, [IPv6 address] or localhost"},
        {R"({"monitoring": {"listen": "metrics.example:9717"}})", "an IPv4 address, [IPv6 address] or localhost"},
        {R"({"monitoring": {"listen": 9717}})", "'monitoring.listen' must be a text, not number"},
        {R"({"monitoring": []})", "'monitoring' must be an object, not array"},
    };
    for (const auto& [document, expected] : cases) {
        SCOPED_TRACE(document);
        try {
            // The next line is reached only if the document was accepted. An exception other than
            // ConfigError is not caught here and fails the test as well.
            MonitoringSettings::from_json(Json::parse(document));
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& error) {
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace veyra
