#include "core/base/command_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "core/base/owned_fd.h"

extern char** environ;

namespace veyra {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::strerror(error); }

// A pipe whose ends are close-on-exec and numbered 3 or above: with a parent whose standard
// descriptors are closed, a pipe end could otherwise be 1 or 2 and be overwritten by the other
// stream's dup2 in the child.
bool make_pipe(OwnedFd& read_end, OwnedFd& write_end, int& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    OwnedFd ends[2] = {OwnedFd(fds[0]), OwnedFd(fds[1])};
    for (auto& end : ends) {
        if (end.get() > STDERR_FILENO) continue;
        const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            error = errno;
            return false;
        }
        end = OwnedFd(moved);
    }
    read_end = std::move(ends[0]);
    write_end = std::move(ends[1]);
    return true;
}

std::optional<std::string> environment_value(const std::vector<std::string>& environment, std::string_view key) {
    for (const auto& entry : environment) {
        if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=')
            return entry.substr(key.size() + 1);
    }
    return std::nullopt;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
    return out;
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Called directly: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True once the child has ended; it is left a zombie so its process id, and with it the group id,
// cannot be taken by an unrelated process before the group is signalled.
bool child_has_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;  // nothing left to wait for
    }
    return info.si_pid == pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    return status;
}

// Waits until the child ends or the time passes, on its pidfd when there is one.
bool wait_for_end(pid_t pid, const OwnedFd& pidfd, SteadyClock::time_point until) {
    while (!child_has_ended(pid)) {
        const auto now = SteadyClock::now();
        if (now >= until) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (pidfd.valid()) {
            pollfd entry{pidfd.get(), POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(left));
        } else {
            ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 20)));
        }
    }
    return true;
}

void kill_group(pid_t pid, const OwnedFd& pidfd, std::chrono::milliseconds grace) {
    ::kill(-pid, SIGTERM);
    wait_for_end(pid, pidfd, SteadyClock::now() + grace);
    // Whatever the leader did with the SIGTERM, the rest of its group may still be running.
    ::kill(-pid, SIGKILL);
    reap(pid);
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int prepare(int out_fd, int err_fd) {
        if (int rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return rc;
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO)) return rc;
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO)) return rc;
        // Sockets and files of other components (database connections, the log file) stay ours
        // even when they were opened without close-on-exec.
        if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) return rc;

        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // The daemon ignores SIGPIPE; a child should not inherit that, nor a blocked mask.
        if (int rc = ::posix_spawnattr_setsigmask(&attributes_, &none)) return rc;
        if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &all)) return rc;
        if (int rc = ::posix_spawnattr_setpgroup(&attributes_, 0)) return rc;
        return ::posix_spawnattr_setflags(&attributes_,
                                          POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

struct Stream {
    OwnedFd fd;
    std::string* text = nullptr;
};

// Reads what is ready; false at end of stream.
bool drain(Stream& stream, std::size_t limit) {
    std::array<char, 65536> buffer;
    const ssize_t got = ::read(stream.fd.get(), buffer.data(), buffer.size());
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) return false;
    const auto room = limit > stream.text->size() ? limit - stream.text->size() : 0;
    stream.text->append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
    return true;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, const std::optional<std::string>& path_value) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return name;
    // glibc's default when PATH is unset.
    const std::string path = path_value.value_or("/bin:/usr/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // An empty entry means the working directory.
        std::string candidate = end == start ? std::string(".") : path.substr(start, end - start);
        candidate.append("/").append(name);
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

CommandResult ProcessRunner::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    CommandResult result;
    if (argv.empty() || argv.front().empty()) {
        result.error = "cannot start a command without a program name";
        return result;
    }
    const std::string& name = argv.front();
    const auto start_failed = [&](int error) {
        result.outcome = CommandOutcome::StartFailed;
        result.error = fmt::format("cannot start {}: {}", name, errno_text(error));
        return result;
    };

    std::vector<std::string> environment = settings_.environment ? *settings_.environment : current_environment();
    const auto program = find_program(name, environment_value(environment, "PATH"));
    if (!program) return start_failed(ENOENT);

    int error = 0;
    Stream out{OwnedFd(), &result.standard_output};
    Stream err{OwnedFd(), &result.standard_error};
    OwnedFd out_write;
    OwnedFd err_write;
    if (!make_pipe(out.fd, out_write, error) || !make_pipe(err.fd, err_write, error)) return start_failed(error);

    SpawnSetup setup;
    if (int rc = setup.prepare(out_write.get(), err_write.get())) return start_failed(rc);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // glibc reports a failed exec here too, since the child shares memory until it has exec'd.
    if (int rc = ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attributes(), args.data(), envp.data()))
        return start_failed(rc);
    out_write.reset();
    err_write.reset();
    const OwnedFd pidfd(open_pidfd(pid));

    const auto deadline = SteadyClock::now() + timeout;
    bool out_open = true;
    bool err_open = true;
    bool ended = false;
    bool timed_out = false;
    // A child that closes its outputs may go on running, and a grandchild may keep them open after
    // the child ended: only both ends of stream and the child's end complete the run.
    while (out_open || err_open || !ended) {
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        std::array<pollfd, 3> entries{};
        nfds_t count = 0;
        int out_index = -1;
        int err_index = -1;
        if (out_open) {
            out_index = static_cast<int>(count);
            entries[count++] = {out.fd.get(), POLLIN, 0};
        }
        if (err_open) {
            err_index = static_cast<int>(count);
            entries[count++] = {err.fd.get(), POLLIN, 0};
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (!ended) {
            if (pidfd.valid())
                entries[count++] = {pidfd.get(), POLLIN, 0};
            else
                wait = std::min(wait, std::chrono::milliseconds(20));
        }
        const int ready = ::poll(entries.data(), count, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            error = errno;
            kill_group(pid, pidfd, settings_.kill_grace);
            result.outcome = CommandOutcome::StartFailed;
            result.error = fmt::format("lost track of {}: {}", name, errno_text(error));
            return result;
        }
        if (ready > 0) {
            if (out_index >= 0 && entries[out_index].revents != 0) out_open = drain(out, settings_.max_output_bytes);
            if (err_index >= 0 && entries[err_index].revents != 0) err_open = drain(err, settings_.max_output_bytes);
        }
        if (!ended) ended = child_has_ended(pid);
    }

    if (timed_out) {
        kill_group(pid, pidfd, settings_.kill_grace);
        result.outcome = CommandOutcome::TimedOut;
        result.error =
            fmt::format("{} timed out after {} seconds", name, std::chrono::duration<double>(timeout).count());
        return result;
    }
    const int status = reap(pid);
    if (WIFSIGNALED(status)) {
        result.outcome = CommandOutcome::Signaled;
        result.signal = WTERMSIG(status);
    } else {
        result.outcome = CommandOutcome::Exited;
        result.exit_status = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace veyra
