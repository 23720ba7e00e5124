#pragma once

// The throwaway PostgreSQL cluster stopped and started under a running daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/command_runner.h"

namespace veyra::testing {

// The throwaway cluster of VEYRA_TEST_CONFIG, whose files lie beside that document, through pg_ctl.
inline void pg_ctl(const std::string& action) {
    const auto base = std::filesystem::path(std::getenv("VEYRA_TEST_CONFIG")).parent_path();
    std::vector<std::string> command = {"/usr/lib/postgresql/15/bin/pg_ctl",
                                        "-D",
                                        (base / "data").string(),
                                        "-l",
                                        (base / "server.log").string(),
                                        "-m",
                                        "fast",
                                        "-w",
                                        "-t",
                                        "60",
                                        action};
    // The cluster belongs to the postgres user when the scripts ran as root.
    if (::getuid() == 0) command.insert(command.begin(), {"runuser", "-u", "postgres", "--"});
    const veyra::CommandResult result = veyra::ProcessRunner().run(command, std::chrono::seconds(120));
    ASSERT_TRUE(result.succeeded()) << action << ": " << result.standard_error << result.error;
}

// Starts the server again if a test leaves it stopped, so the tests after it still have one.
struct ServerBackOnExit {
    bool stopped = false;
    ~ServerBackOnExit() {
        if (stopped) pg_ctl("start");
    }
};

}  // namespace veyra::testing
