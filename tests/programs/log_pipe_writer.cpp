// Sets up the daemon's logging in the working directory, then logs `count` lines at INFO and WARNING.
// Used to show that a closed standard output never stops the file log or the process.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/base/logging.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    std::signal(SIGPIPE, SIG_IGN);  // as veyrad does: a closed pipe is an EPIPE to drop, not an end
    veyra::setup_daemon_logging(std::filesystem::current_path());
    const auto& log = veyra::get_logger("MA");
    for (int i = 0; i < count; ++i) {
        log.info("info line {}", i);
        log.warning("warning line {}", i);
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the reader go away
    }
    return 0;
}
