// veyrad: the monitor daemon. No arguments, no environment: the configuration document lies in
// config/config.json beside the executable, the logs go below the working directory.
#include <fmt/format.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "core/base/stoppable_thread.h"
#include "core/base/time_text.h"
#include "daemon/monitor.h"
#include "daemon/shutdown_signals.h"

namespace {

// Until the monitor's own handlers are in place, Ctrl-C ends the start-up at once and cleanly.
extern "C" void interrupted_during_startup(int) {
    static const char message[] = "\n🛑 Shutdown requested by user\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, message, sizeof message - 1);
    ::_exit(0);
}

void print_banner() {
    const std::string rule(80, '=');
    veyra::write_stdout(
        fmt::format("\n{0}\n🚀 VEYRA - Advanced Threat Detection System\n{0}\n🕐 Startup Time: {1}\n{0}\n\n", rule,
                    veyra::format_local(veyra::system_clock()->local_now(), "%Y-%m-%d %H:%M:%S")));
}

}  // namespace

int main() {
    // A core dump would hold the database password and the bot token.
    ::prctl(PR_SET_DUMPABLE, 0);
    // A reader that went away must show up as EPIPE on the write, not kill the process: the
    // console handler drops such lines and the file log goes on.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, interrupted_during_startup);
    try {
        veyra::shutdown_signals::install_log_reopen();
        print_banner();
        {
            veyra::VeyraMonitor monitor;
            veyra::VeyraMonitor::_setup_logging();
            veyra::shutdown_signals::install(&veyra::VeyraMonitor::_signal_handler);
            const int status = monitor.start_monitoring();
            if (status != 0) {
                // Threads a failed start-up may have left (a mount being retried) must not hold the exit.
                std::fflush(nullptr);
                std::_Exit(status);
            }
        }
        if (veyra::threads_left_behind() > 0) {
            // A thread the shutdown gave up on must not meet the static objects being destroyed.
            std::fflush(nullptr);
            std::_Exit(0);
        }
        return 0;
    } catch (const veyra::ConfigLoadError& error) {
        veyra::write_stdout(fmt::format("❌ Error loading config: {}\n", error.what()));
        return 1;
    } catch (const std::exception& error) {
        veyra::write_stdout(fmt::format("❌ Fatal error: {}\n", error.what()));
        return 1;
    }
}
