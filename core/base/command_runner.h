#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace veyra {

// How a child program ended; callers log a different message for each kind.
enum class CommandOutcome {
    Exited,       // it ended by itself: see exit_status
    Signaled,     // a signal it did not get from the runner ended it: see signal
    TimedOut,     // it ran past its time-out; its process group was killed and it was reaped
    StartFailed,  // it could not be started: see error
};

struct CommandResult {
    CommandOutcome outcome = CommandOutcome::StartFailed;
    int exit_status = -1;  // for Exited
    int signal = 0;        // for Signaled
    std::string standard_output;
    std::string standard_error;
    std::string error;  // for TimedOut and StartFailed: one readable line naming the program

    bool succeeded() const { return outcome == CommandOutcome::Exited && exit_status == 0; }
    bool timed_out() const { return outcome == CommandOutcome::TimedOut; }
};

// Runs a program with an argument list, never through a shell. Components take one in their
// constructor so tests can steer what the "host" commands do.
class CommandRunner {
public:
    CommandRunner() = default;
    virtual ~CommandRunner() = default;
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // argv[0] names the program, looked up on PATH unless it contains a '/'. Standard input is
    // /dev/null; both output streams are captured in full. Safe to call from several threads at once.
    virtual CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const = 0;
};

struct ProcessRunnerSettings {
    // KEY=VALUE entries handed to every child, PATH (which also finds the program) included.
    // Absent: this process's environment at the time of each run.
    std::optional<std::vector<std::string>> environment;
    // At the time-out the child's process group gets SIGTERM first, so a `sudo` can pass it on to the
    // command it runs as another user, and SIGKILL once this grace has passed.
    std::chrono::milliseconds kill_grace{2000};
    // Output beyond this, per stream, is read and dropped so a runaway child cannot exhaust memory.
    std::size_t max_output_bytes = std::size_t{16} << 20;
};

// The real runner: each child is spawned as the leader of a new process group, with every
// descriptor but its three standard ones closed and default signal dispositions.
class ProcessRunner final : public CommandRunner {
public:
    explicit ProcessRunner(ProcessRunnerSettings settings = {}) : settings_(std::move(settings)) {}

    CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const override;

private:
    ProcessRunnerSettings settings_;
};

// The full path the program would be started from, given a PATH value (the system default when
// absent); nothing when no executable file is found.
std::optional<std::string> find_program(const std::string& name, const std::optional<std::string>& path_value);

}  // namespace veyra
