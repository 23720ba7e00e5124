#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/command_runner.h"
#include "core/base/config.h"
#include "core/base/json_text.h"
#include "core/base/stoppable_thread.h"
#include "core/base/time_text.h"
#include "core/mounts/audit_source.h"

namespace veyra {

// The manager's entry for one source with a mount map; the last two fields come with the first health pass.
struct MountStatus {
    bool mounted = false;
    LocalDateTime last_check;
    std::optional<std::string> mount_point;
    std::optional<std::string> source;
    std::optional<bool> accessible;
    std::optional<std::string> full_audit_path;
};

// Source name → status in the order the entries were first made (configuration order).
class MountStatusMap {
public:
    using Entry = std::pair<std::string, MountStatus>;

    // The entry of that name, made at the end when missing.
    MountStatus& operator[](const std::string& name);
    const MountStatus* find(std::string_view name) const;
    MountStatus* find(std::string_view name);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

// The mount_management section.
struct MountManagementSettings {
    bool enabled = true;
    std::string base_path = "/mnt";
    WrittenNumber health_check_interval_minutes = WrittenNumber::of(5);
    std::int64_t retry_count = 3;
    WrittenNumber retry_interval_minutes = WrittenNumber::of(1);
    WrittenNumber mount_timeout_seconds = WrittenNumber::of(30);
    bool create_directories = true;
    std::string log_level = "INFO";
    bool cleanup_on_shutdown = false;  // shown by sharectl; nothing depends on it

    static MountManagementSettings read(const SectionReader& section);
};

// What the host provides, replaceable so tests use a mounts file and a `sudo` of their own and
// never wait minutes. The waits left unset come from the configuration document.
struct MountHost {
    std::shared_ptr<const CommandRunner> runner = std::make_shared<ProcessRunner>();
    std::filesystem::path mounts_file = "/proc/mounts";
    std::shared_ptr<const Clock> clock = system_clock();
    std::optional<std::chrono::milliseconds> health_check_interval;
    std::optional<std::chrono::milliseconds> retry_interval;
    // How long stop_monitoring waits for the health thread to end.
    std::chrono::milliseconds stop_wait{5000};
    // The permission probe's time-out.
    std::chrono::milliseconds probe_timeout{5000};
};

// Mounts the audit sources' shares with `sudo mount`, resolves their audit files below the mount
// points and, once a mount succeeded, watches the mounts from a health thread. All members may be
// called from any thread. The mounts outlive the manager.
class MountManager {
public:
    // Keeps the settings and the source list as given and sets the level of the logger MM; no I/O.
    MountManager(const MountManagementSettings& settings, std::vector<AuditSource> sources, MountHost host = {});
    // Stops the health thread as stop_monitoring does, without its log line, and without waiting again
    // for a thread that a stop already left behind; such a thread finishes on its own and never
    // touches the destroyed manager.
    ~MountManager();
    MountManager(const MountManager&) = delete;
    MountManager& operator=(const MountManager&) = delete;

    // Where the source's audit file lies: an absolute audit_file as it stands, else below a non-empty
    // mount target; audit_file unchanged when there is no mount map.
    std::string get_full_audit_path(const AuditSource& source) const;

    // Mounts every enabled source with a mount map and starts the health thread when one succeeded.
    // False only when an unexpected error stopped it.
    bool initialize();

    MountStatusMap get_mount_status() const;

    // Mounts the first source of the manager's list with exactly that name, enabled or not.
    bool remount_source(const std::string& source_name);

    // Ends the health thread, waiting for it at most the stop wait; true when it has ended.
    bool stop_monitoring();
    void shutdown();

    // Used by the mount tool as well. True when the mount point is a mount point in the mounts file.
    bool _is_mounted(const std::string& mount_point) const;
    // The mount procedure for one source: true when the share is mounted afterwards.
    bool _mount_source(const AuditSource& source);

    // Exposed for tests and the tools' reports.
    std::chrono::milliseconds health_check_interval() const;
    std::chrono::milliseconds retry_interval() const;

private:
    struct Core;

    void _start_health_monitoring();

    std::shared_ptr<Core> core_;
    StoppableThread health_thread_;
};

std::unique_ptr<MountManager> create_mount_manager(const MountManagementSettings& settings, std::vector<AuditSource> sources,
                                                   MountHost host = {});

// target and path joined by "/", with repeated separators made one and "." segments dropped
// (".." segments stay, since a mount point may be a symbolic link).
std::string join_mount_path(std::string_view target, std::string_view path);

// A mount point as /proc/mounts writes it (\040 for a space, \011, \012, \134) decoded.
std::string decode_mount_field(std::string_view field);

}  // namespace veyra
