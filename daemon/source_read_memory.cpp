/*
 * Spares the daemon a parse of an audit file that has not changed since a read that found nothing
 * new. identify_file takes the file's identity, unchanged_read compares it with what
 * remember_nothing_new stored for the source, and a match yields the stored skipped count. One
 * entry is held per source name, so a new outcome replaces the former one.
 */
#include "daemon/source_read_memory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/base/owned_fd.h"

namespace veyra {

std::optional<FileIdentity> identify_file(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // test below then turns such a path away.
    const OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.inode = static_cast<std::uint64_t>(status.st_ino);
    identity.size = static_cast<std::int64_t>(status.st_size);
    identity.modified_seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    identity.modified_nanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    identity.changed_seconds = static_cast<std::int64_t>(status.st_ctim.tv_sec);
    identity.changed_nanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    return identity;
}

SourceReadMemory::SourceReadMemory(std::shared_ptr<const MonotonicClock> clock) : clock_(std::move(clock)) {}

std::optional<std::int64_t> SourceReadMemory::unchanged_read(const std::string& source, const std::string& path,
                                                             const std::optional<FileIdentity>& identity,
                                                             const TimestampTz& last_event_time) {
    if (!identity) return std::nullopt;
    const auto found = reads_.find(source);
    if (found == reads_.end()) return std::nullopt;
    const Read& read = found->second;
    if (read.path != path || read.identity != *identity || !(read.last_event_time == last_event_time))
        return std::nullopt;
    // A skip does not renew read_at, so skips cannot add up: a read remembered at minute 0 still
    // serves at 9:59 and no longer at 10:00.
    if (clock_->now() - read.read_at >= full_read_interval) return std::nullopt;
    ++reads_skipped_;
    return read.skipped_count;
}

void SourceReadMemory::remember_nothing_new(const std::string& source, const std::string& path,
                                            const FileIdentity& identity, const TimestampTz& last_event_time,
                                            std::int64_t skipped_count) {
    reads_.insert_or_assign(source, Read{path, identity, last_event_time, skipped_count, clock_->now()});
}

void SourceReadMemory::forget(const std::string& source) {
    if (const auto found = reads_.find(source); found != reads_.end()) reads_.erase(found);
}

void SourceReadMemory::keep_only(const std::vector<std::string>& sources) {
    // Compares with map keys, so a renamed source loses its entry and is read in full under its
    // new name.
    std::erase_if(reads_, [&](const auto& entry) {
        return std::find(sources.begin(), sources.end(), entry.first) == sources.end();
    });
}

}  // namespace veyra
