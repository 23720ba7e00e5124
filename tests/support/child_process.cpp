/*
 * Runs a program with chosen arguments, environment and input, and collects its output and exit
 * code within a time limit. One poll loop feeds stdin and drains stdout and stderr together, so
 * neither side can block the other on a full pipe. The loop goes on until both outputs are closed
 * or time runs out; only then is the child reaped and its status turned into an exit code.
 * Descriptors are set to -1 once closed, which the loop and the cleanup both rely on.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace veyra::testing {
namespace {

// Resetting to -1 makes a second call harmless; without it, a number already reused by another
// open file could be closed.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Starts from the test's own environment, then applies the options: a value sets or replaces, an
// absent value removes. Splitting at the first equals sign keeps later ones, so A=b=c is A with
// the value b=c.
std::vector<std::string> child_environment(const ChildOptions& options) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string::npos) variables[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : options.environment) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : variables) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives a, an
// empty line and b. Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> ChildResult::out_lines() const { return split_lines(out); }
std::vector<std::string> ChildResult::err_lines() const { return split_lines(err); }

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    {
        // The inner scope closes the file before the path is returned; Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << body;
    }
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
}

ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const ChildOptions& options) {
    // A child that exits without reading its input must not take the test down with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // Close-on-exec leaves the program only the copies made by dup2. Otherwise it would inherit
    // the write end of its own input and never see it end.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");

    // Everything the child needs is built before the fork, so the child only calls async-signal-safe functions.
    std::vector<std::string> argv_text;
    argv_text.push_back(options.argv0.empty() ? program.string() : options.argv0);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into argv_text, which must not grow from here on; the same holds for
    // env_text.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(options);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string program_text = program.string();
    const std::string directory = options.working_directory.string();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    // The child leads a process group of its own, so a timeout can also kill what it started. Exit
    // code 126 means the working directory could not be entered, 127 that the program could not be
    // executed.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
        ::execve(program_text.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent has just closed its copies of the child's ends. With a write end still open here,
    // the outputs would never report their end.
    int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
    const std::string input = options.input.value_or("");
    std::size_t written = 0;
    int held_fd = -1;  // the input kept open for keep_input_open
    // Closing tells the child its input is complete. To keep it open, the swap parks the
    // descriptor in held_fd and leaves -1 in in_fd, so the close does nothing and poll stops
    // watching it.
    const auto input_written = [&] {
        if (options.keep_input_open) std::swap(held_fd, in_fd);
        close_fd(in_fd);
    };
    if (input.empty())
        input_written();
    else
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);

    ChildResult result;
    // With no text to wait for, the signal counts as sent already.
    bool signalled = options.signal_after_output.empty();
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buffer[65536];
    while (out_fd >= 0 || err_fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The whole group is killed and the loop left; a child that dies of this reports 137, and
        // output read so far is kept.
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        // poll skips negative descriptors and leaves their revents at 0, so closed streams can
        // stay in the array.
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_fd : err_fd;
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                close_fd(fd);
        }
        // Searches everything read so far, so a text split across two reads is still found. The
        // signal goes once, to the child alone and not its group.
        if (!signalled && result.out.find(options.signal_after_output) != std::string::npos) {
            ::kill(pid, options.signal);
            signalled = true;
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A child that closed its input makes the write fail with EPIPE. The rest of the input
            // is dropped, and its output is still read.
            if (n < 0 && errno != EAGAIN && errno != EINTR) close_fd(in_fd);
            if (written >= input.size()) input_written();
        }
    }
    close_fd(in_fd);
    // Input held open ends only here, after both outputs have closed or time has run out.
    close_fd(held_fd);
    close_fd(out_fd);
    close_fd(err_fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    return result;
}

}  // namespace veyra::testing
