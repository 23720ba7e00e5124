/*
 * Starts a real helper program, command_child, through ProcessRunner and checks what comes back:
 * outcome, exit status or signal, captured output and error text. The helper's first argument
 * selects what it does. Processes that should have ended are looked up under /proc, which ties
 * these tests to Linux. A run that exceeds its time limit gets SIGTERM first and SIGKILL after the
 * grace, so the time-out tests shorten that grace through settings_with().
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "core/base/command_runner.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A full path, so starting the helper does not depend on PATH. The test of the program search uses
// the bare name instead.
const std::string kChild = std::string(VEYRA_TEST_PROGRAM_DIR) + "/command_child";

// True once the process no longer runs: gone, or a zombie waiting for whoever adopted it.
ProcessRunnerSettings settings_with(std::chrono::milliseconds grace, std::size_t max_output = std::size_t{16} << 20) {
    // The default cap is 16 << 20 = 16777216 bytes, or 16 MiB.
    ProcessRunnerSettings settings;
    settings.kill_grace = grace;
    settings.max_output_bytes = max_output;
    return settings;
}

// Reads the state letter from /proc/<pid>/stat, where it follows the command name in parentheses.
// If the file cannot be opened, the process is gone.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name may itself contain ")" or spaces, so the last ")" is the one that counts.
    // In "7 (a) b) Z 1", skipping ") " after it lands on "Z".
    const auto close = line.rfind(')');
    // No ")" at all means nothing was read, as when the process vanishes after the file was
    // opened.
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Polls, because a grandchild is not ours to wait for. The steady clock keeps the limit right when
// the system time is changed.
bool wait_until_ended(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gives 0 for a pid that is missing from the file, or for both if there is no file; the caller
// must check for that.
std::pair<pid_t, pid_t> read_pids(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t child = 0;
    pid_t grandchild = 0;
    in >> child >> grandchild;
    return {child, grandchild};
}

TEST(CommandRunner, ReportsExitStatusAndBothStreams) {
    const ProcessRunner runner;
    // A nonzero status still counts as Exited; only succeeded() tells 0 from the rest.
    for (const int code : {0, 1, 42}) {
        const auto result = runner.run({kChild, "exit", std::to_string(code)}, 10s);
        ASSERT_EQ(result.outcome, CommandOutcome::Exited) << result.error;
        EXPECT_EQ(result.exit_status, code);
        EXPECT_EQ(result.succeeded(), code == 0);
        EXPECT_EQ(result.standard_output, "to stdout\n");
        EXPECT_EQ(result.standard_error, "to stderr\n");
    }
}

TEST(CommandRunner, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
    // Far beyond a pipe's buffer on each stream, written alternately: reading one stream only would hang.
    const ProcessRunner runner;
    // The two sizes differ, so swapped streams would be noticed.
    const auto result = runner.run({kChild, "write", "5000000", "3000001"}, 60s);
    ASSERT_TRUE(result.succeeded()) << result.error;
    EXPECT_EQ(result.standard_output.size(), 5000000u);
    EXPECT_EQ(result.standard_error.size(), 3000001u);
    // The helper fills stdout with "o" and stderr with "e"; a single foreign byte would mean that
    // the streams were mixed.
    EXPECT_EQ(result.standard_output.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(result.standard_error.find_first_not_of('e'), std::string::npos);
}

TEST(CommandRunner, KeepsOnlyTheCappedOutputButStillDrainsTheRest) {
    const ProcessRunner runner(settings_with(2s, 1000));
    // If the runner stopped reading at its cap of 1000 bytes, the child would block on a full pipe
    // and run into the time-out instead of succeeding.
    const auto result = runner.run({kChild, "write", "2000000", "10"}, 60s);
    ASSERT_TRUE(result.succeeded()) << result.error;
    EXPECT_EQ(result.standard_output.size(), 1000u);
    EXPECT_EQ(result.standard_error, std::string(10, 'e'));
}

TEST(CommandRunner, TimeOutKillsTheChildAndItsGrandchild) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
    };
    // A stubborn family ignores SIGTERM and must still end by SIGKILL after the grace.
    for (const auto& c : {Case{"polite", {}}, Case{"stubborn", {"stubborn"}}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto pid_file = dir / "pids";
        std::vector<std::string> argv = {kChild, "family", pid_file.string()};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const ProcessRunner runner(settings_with(300ms));
        // The family has this one second to write its pid file before it is stopped.
        const auto result = runner.run(argv, 1s);
        EXPECT_EQ(result.outcome, CommandOutcome::TimedOut);
        EXPECT_TRUE(result.timed_out());
        EXPECT_EQ(result.error, kChild + " timed out after 1 seconds");
        const auto [child, grandchild] = read_pids(pid_file);
        // A pid of 0 would let the check below pass for nothing, since /proc/0 does not exist.
        ASSERT_GT(child, 0);
        ASSERT_GT(grandchild, 0);
        // The child is reaped by the runner, so it is gone at once, not a zombie.
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child)));
        // The grandchild is reaped by whichever process adopted it, so it may linger briefly as a
        // zombie and needs polling.
        EXPECT_TRUE(wait_until_ended(grandchild, 10s));
    }
}

// End of file on both pipes does not mean that the child has ended, so the time limit must also
// hold while only its exit is awaited.
TEST(CommandRunner, AChildThatClosesItsOutputsStillEndsAtTheTimeOut) {
    const ProcessRunner runner(settings_with(200ms));
    const auto result = runner.run({kChild, "mute"}, 500ms);
    EXPECT_EQ(result.outcome, CommandOutcome::TimedOut);
}

TEST(CommandRunner, ReportsAProgramThatCannotStart) {
    TempDir dir;
    // Has a valid script header but no execute permission, which yields "Permission denied"
    // instead of "No such file or directory".
    const auto not_executable = dir.write("plain.txt", "#!/bin/sh\nexit 0\n");
    struct Case {
        std::string program;
        std::string error;
    };
    const ProcessRunner runner;
    for (const auto& c :
         {Case{"veyra-no-such-program", "cannot start veyra-no-such-program: No such file or directory"},
          Case{(dir / "missing").string(),
               "cannot start " + (dir / "missing").string() + ": No such file or directory"},
          Case{not_executable.string(), "cannot start " + not_executable.string() + ": Permission denied"}}) {
        const auto result = runner.run({c.program, "x"}, 5s);
        EXPECT_EQ(result.outcome, CommandOutcome::StartFailed);
        EXPECT_FALSE(result.succeeded());
        EXPECT_EQ(result.error, c.error);
    }
    // An empty argument list names no program and is reported like any other failed start.
    EXPECT_EQ(runner.run({}, 5s).outcome, CommandOutcome::StartFailed);
}

TEST(CommandRunner, FindsProgramsOnThePathOfItsOwnEnvironment) {
    const std::string path = std::string(VEYRA_TEST_PROGRAM_DIR) + ":/usr/bin:/bin";
    ProcessRunnerSettings settings;
    // This list replaces the inherited environment and does not add to it, which is why HOME comes
    // out as unset below.
    settings.environment = std::vector<std::string>{"PATH=" + path, "VEYRA_PROBE=seen"};
    const ProcessRunner runner(settings);
    auto result = runner.run({"command_child", "env", "VEYRA_PROBE"}, 10s);
    ASSERT_TRUE(result.succeeded()) << result.error;
    EXPECT_EQ(result.standard_output, "seen");
    result = runner.run({"command_child", "env", "HOME"}, 10s);
    EXPECT_EQ(result.standard_output, "(unset)");

    // This process's own PATH does not hold the test programs, so the default runner cannot find them.
    EXPECT_EQ(ProcessRunner().run({"command_child", "exit", "0"}, 10s).outcome, CommandOutcome::StartFailed);
    EXPECT_EQ(find_program("command_child", path), std::string(VEYRA_TEST_PROGRAM_DIR) + "/command_child");
    // value_or turns "not found" into an empty text, so a failed search shows up as a mismatch
    // with "/" and not as an exception.
    EXPECT_EQ(find_program("sh", std::nullopt).value_or("").substr(0, 1), "/");
    EXPECT_FALSE(find_program("command_child", "/nonexistent-dir:/bin").has_value());
}

TEST(CommandRunner, ChildSeesOnlyItsStandardDescriptors) {
    // Opened without close-on-exec, as a careless library might.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // The extra descriptor must still be open during the run, so it is closed only afterwards. The
    // helper's list then has to hold 0, 1 and 2 alone.
    const auto result = ProcessRunner().run({kChild, "fds"}, 10s);
    ::close(leaky);
    ASSERT_TRUE(result.succeeded()) << result.error;
    EXPECT_EQ(result.standard_output, "0\n1\n2\n");
}

// Death by a signal is an outcome of its own, with the number in signal, and is not passed off as
// an exit status.
TEST(CommandRunner, ReportsASignalThatEndedTheChild) {
    const auto result = ProcessRunner().run({kChild, "signal", std::to_string(SIGSEGV)}, 10s);
    EXPECT_EQ(result.outcome, CommandOutcome::Signaled);
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_FALSE(result.succeeded());
}

TEST(CommandRunner, RunsFromSeveralThreadsWithoutMixingResults) {
    // One runner is shared by all four threads.
    const ProcessRunner runner;
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // i is captured by value because the loop goes on changing it. Each thread appends only to
        // its own seen[i], and seen is not resized, so no lock is needed. Thread 2, for example,
        // must collect 12, 12, 12.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round)
                seen[i].push_back(runner.run({kChild, "exit", std::to_string(10 + i)}, 10s).exit_status);
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::vector<int>(3, static_cast<int>(10 + i)));
}

}  // namespace
}  // namespace veyra
