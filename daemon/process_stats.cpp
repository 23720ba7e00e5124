#include "daemon/process_stats.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace veyra {
namespace {

std::string first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The fields of /proc/self/stat after the command name, which may itself hold blanks and parentheses.
std::vector<std::string> stat_fields_after_name(const std::string& line) {
    std::vector<std::string> fields;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::optional<double> boot_time_seconds(const std::filesystem::path& proc) {
    std::ifstream in(proc / "stat");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("btime ")) return std::stod(line.substr(6));
    return std::nullopt;
}

}  // namespace

ProcessStats ProcessStats::read(const std::filesystem::path& proc) {
    ProcessStats stats;
    const double page_size = static_cast<double>(::sysconf(_SC_PAGESIZE));
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    try {
        std::istringstream statm(first_line(proc / "self" / "statm"));
        double size = 0;
        double resident = 0;
        if (statm >> size >> resident) {
            stats.virtual_memory_bytes = size * page_size;
            stats.resident_memory_bytes = resident * page_size;
        }
        // Counted from the field after the name: state is field 3, utime 14, stime 15, starttime 22.
        const std::vector<std::string> fields = stat_fields_after_name(first_line(proc / "self" / "stat"));
        if (fields.size() > 19 && ticks > 0) {
            stats.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
            if (const auto boot = boot_time_seconds(proc)) stats.start_time_seconds = *boot + std::stod(fields[19]) / ticks;
        }
    } catch (const std::exception&) {
        // A field that is no number leaves the rest absent; the scrape shows what could be read.
    }
    std::error_code error;
    double open = 0;
    for (std::filesystem::directory_iterator it(proc / "self" / "fd", error), end; !error && it != end;
         it.increment(error))
        ++open;
    // The directory's own descriptor, open while it is listed, is not the process's.
    if (!error && open > 0) stats.open_fds = open - 1;
    return stats;
}

}  // namespace veyra
