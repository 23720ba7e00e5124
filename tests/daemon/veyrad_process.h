#pragma once

// veyrad as a child process: its own directory holding the program and config/config.json beside
// it, its standard output collected line by line, its exit status, signals sent to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json_text.h"
#include "support/test_support.h"

namespace veyra::testing {

using namespace std::chrono_literals;

class VeyradProcess {
public:
    // Lays out dir/bin/veyrad and dir/bin/config/config.json; the daemon runs in dir/work, so its
    // logs/ are written away from the program, as they are for an installed daemon.
    explicit VeyradProcess(const TempDir& dir) : bin_(dir / "bin"), work_(dir / "work") {
        std::filesystem::create_directories(bin_ / "config");
        std::filesystem::create_directories(work_);
        std::error_code linked;
        std::filesystem::create_hard_link(VEYRAD_PATH, bin_ / "veyrad", linked);
        if (linked) std::filesystem::copy_file(VEYRAD_PATH, bin_ / "veyrad");
    }

    ~VeyradProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_output();
        if (::testing::Test::HasFailure()) {
            std::fprintf(stderr, "---- veyrad output ----\n%s---- veyrad stderr ----\n%s\n", output().c_str(),
                         read_file(work_ / "stderr.txt").c_str());
        }
    }

    const std::filesystem::path& bin() const { return bin_; }
    const std::filesystem::path& work() const { return work_; }
    std::filesystem::path config_path() const { return bin_ / "config" / "config.json"; }
    std::filesystem::path log_file() const { return work_ / "logs" / "veyra.log"; }

    void write_config(const Json& config) const {
        std::ofstream out(config_path(), std::ios::trunc);
        out << config.dump(2);
    }

    // Puts dir first on the daemon's PATH: a fake `sudo` there stands in for the host's.
    void prepend_path(const std::filesystem::path& dir) { path_prefix_ = dir.string() + ":"; }
    // Sets a variable in the daemon's environment (such as NOTIFY_SOCKET, as systemd does).
    void set_environment(const std::string& name, const std::string& value) { extra_environment_.push_back(name + "=" + value); }

    void start() {
        // Built before fork: the child may only exec.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (text.starts_with("PATH=")) {
                environment.push_back("PATH=" + path_prefix_ + std::string(text.substr(5)));
            } else {
                environment.emplace_back(text);
            }
        }
        for (const auto& entry : extra_environment_) environment.push_back(entry);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            const int err = ::open((work_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) ::dup2(err, STDERR_FILENO);
            if (::chdir(work_.c_str()) != 0) ::_exit(90);
            const std::string program = (bin_ / "veyrad").string();
            char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(91);
        }
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buffer[4096];
            while (!stop_reading_) {
                pollfd watched{fd, POLLIN, 0};
                if (::poll(&watched, 1, 50) <= 0) continue;
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            // Only this thread reads the pipe, so only its close leaves the daemon without a reader.
            ::close(fd);
            std::lock_guard lock(mutex_);
            output_closed_ = true;
            changed_.notify_all();
        });
    }

    // Closes the reading end of the daemon's standard output: its next console write meets a closed pipe.
    void close_output() {
        stop_reading_ = true;
        if (reader_.joinable()) reader_.join();
    }

    void send(int signum) const { ::kill(pid_, signum); }

    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = output();
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }

    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& line : lines())
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

    // Waits until the output holds `times` lines containing needle; false at the deadline.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 60s, std::size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        for (;;) {
            lock.unlock();
            const bool found = count(needle) >= times;
            lock.lock();
            if (found) return true;
            if (output_closed_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                lock.unlock();
                const bool last = count(needle) >= times;
                lock.lock();
                return last;
            }
        }
    }

    // The exit status, or nothing when the process was killed by a signal or is still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
        const auto status = wait_status(timeout);
        if (!status) return std::nullopt;
        if (WIFEXITED(*status)) return WEXITSTATUS(*status);
        ADD_FAILURE() << "veyrad ended by signal " << WTERMSIG(*status);
        return std::nullopt;
    }

    // The signal that ended the process, or nothing when it exited or is still running at the deadline.
    std::optional<int> wait_killed(std::chrono::milliseconds timeout = 60s) {
        const auto status = wait_status(timeout);
        if (status && WIFSIGNALED(*status)) return WTERMSIG(*status);
        return std::nullopt;
    }

private:
    std::optional<int> wait_status(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (reader_.joinable()) reader_.join();
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "veyrad still running";
        return std::nullopt;
    }

    std::filesystem::path bin_;
    std::filesystem::path work_;
    std::string path_prefix_;
    std::vector<std::string> extra_environment_;
    pid_t pid_ = -1;
    std::atomic<bool> stop_reading_{false};
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool output_closed_ = false;
};

// The daemon's lines that contain needle and come before the first that contains until.
inline std::size_t count_before(const VeyradProcess& daemon, std::string_view needle, std::string_view until) {
    std::size_t n = 0;
    for (const auto& line : daemon.lines()) {
        if (line.find(until) != std::string::npos) break;
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

// Milliseconds since midnight of a log line's "HH:MM:SS,mmm"; nothing for a line without the prefix.
inline std::optional<long> line_millis(const std::string& line) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d),(\d{3}) - )");
    std::smatch m;
    if (!std::regex_search(line, m, stamp)) return std::nullopt;
    return ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]);
}

}  // namespace veyra::testing
