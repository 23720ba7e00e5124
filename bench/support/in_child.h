#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>

namespace veyra::bench {

// Runs body in a forked child, so its peak resident memory and its connections are its own, and
// returns what the child measured with peak_rss_mb set from the child's usage.
template <typename Measurement>
Measurement in_child(const std::function<Measurement()>& body) {
    static_assert(std::is_trivially_copyable_v<Measurement>, "the measurement crosses a pipe as bytes");
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Measurement m;
        try {
            m = body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "measurement failed: %s\n", error.what());
            ::_exit(1);
        }
        std::fflush(stdout);  // _exit skips stdio's flush
        const ssize_t written = ::write(fds[1], &m, sizeof m);
        ::_exit(written == static_cast<ssize_t>(sizeof m) ? 0 : 1);  // no destructors: what it kept needs no freeing
    }
    ::close(fds[1]);
    Measurement m;
    const ssize_t got = ::read(fds[0], &m, sizeof m);
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (got != static_cast<ssize_t>(sizeof m) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("a measurement child failed");
    m.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return m;
}

}  // namespace veyra::bench
