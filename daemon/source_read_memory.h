#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/monotonic_clock.h"
#include "core/base/time_text.h"

namespace veyra {

// What tells one version of an audit file from another without reading it. The change time is kept
// beside the modification time: a copy made in place that restores the old modification time (rsync
// --inplace --times) still moves it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at path, taken from the opened file: an NFS client revalidates a file's
// attributes when it is opened, while a bare stat may answer from attributes cached for up to a
// minute. Nothing when the file cannot be opened.
std::optional<FileIdentity> identify_file(const std::string& path);

// Per source, the last read of its audit file that found nothing new: the storage system rewrites an
// audit file only when it rotates its log, so most cycles meet the same bytes again. When the file and
// the newest stored time are both as they were, a parse would find nothing new again and skip the
// same events, so the cycle may take the remembered outcome instead. A read in full still comes at
// least every full_read_interval, whatever the identity says.
class SourceReadMemory {
public:
    static constexpr std::chrono::minutes full_read_interval{10};

    // The clock measures the age of a remembered read.
    explicit SourceReadMemory(std::shared_ptr<const MonotonicClock> clock = monotonic_clock());

    // The skipped count of the source's remembered read when it stands for a read now: the same path
    // and file identity, the same newest stored time, and a full read less than full_read_interval
    // ago. Nothing otherwise (and always without an identity).
    std::optional<std::int64_t> unchanged_read(const std::string& source, const std::string& path,
                                               const std::optional<FileIdentity>& identity,
                                               const TimestampTz& last_event_time);

    // A whole read of the file with that identity, filtered by that newest stored time, found nothing
    // new and skipped that many events.
    void remember_nothing_new(const std::string& source, const std::string& path, const FileIdentity& identity,
                              const TimestampTz& last_event_time, std::int64_t skipped_count);
    // Anything but a whole read that found nothing new: the next cycle reads in full.
    void forget(const std::string& source);
    // Drops the sources that are no longer enabled, or no longer named so.
    void keep_only(const std::vector<std::string>& sources);

    // The reads taken from memory since start.
    std::int64_t reads_skipped() const { return reads_skipped_; }

private:
    struct Read {
        std::string path;
        FileIdentity identity;
        TimestampTz last_event_time;
        std::int64_t skipped_count = 0;
        MonotonicClock::time_point read_at;
    };

    std::shared_ptr<const MonotonicClock> clock_;
    std::map<std::string, Read, std::less<>> reads_;
    std::int64_t reads_skipped_ = 0;
};

}  // namespace veyra
