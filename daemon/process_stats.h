#pragma once

#include <filesystem>
#include <optional>

namespace veyra {

// The standard process metrics, read from the proc file system of the running process.
struct ProcessStats {
    std::optional<double> resident_memory_bytes;
    std::optional<double> virtual_memory_bytes;
    std::optional<double> cpu_seconds;
    std::optional<double> open_fds;
    std::optional<double> start_time_seconds;  // since the epoch

    // proc: /proc normally; what cannot be read stays absent.
    static ProcessStats read(const std::filesystem::path& proc = "/proc");
};

}  // namespace veyra
