#pragma once

#include <time.h>

#include <chrono>

namespace veyra::bench {

// The process's CPU time so far, in seconds: the benchmarks' ratios compare CPU, not wall time,
// so that the server and the load of other work on the machine stay out of them.
inline double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace veyra::bench
