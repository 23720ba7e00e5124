/*
 * Mounts the shares of the configured audit sources by running mount through sudo, and watches
 * them on a background thread. MountManager::initialize tries each enabled source that has a
 * mount, records the outcome under its name and starts the watch if at least one is mounted. The
 * watch compares the system's mounts with the recorded status and tries to remount a share that
 * has disappeared. The state lives in Core, which the manager and the thread own jointly; its
 * settings are filled in by the constructor before the thread exists, so they are read without a
 * lock.
 */
#include "core/mounts/mount_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "core/base/logging.h"
#include "core/base/utf8.h"

namespace veyra {
namespace {

namespace fs = std::filesystem;
using Milliseconds = std::chrono::milliseconds;

// A relative audit file is taken to lie inside the share: target "/mnt/audit" and file
// "logs/a.json" give "/mnt/audit/logs/a.json". An absolute or empty file, or a source without a
// usable target, is returned as configured.
std::string full_audit_path(const AuditSource& source) {
    const std::string& audit_file = source.file();
    if (!source.mount || audit_file.empty() || audit_file.front() == '/') return audit_file;
    const auto& target = source.mount->target;
    if (target && !target->empty()) return join_mount_path(*target, audit_file);
    return audit_file;
}

// "/mnt/audit/" and "/mnt/audit" name the same mount point; "/" stays "/".
std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The empty path names nothing here, unlike the source cycle's test.
bool nonempty_path_exists(const std::string& path) {
    // With an error code, exists answers false instead of throwing when the path cannot be
    // examined.
    std::error_code error;
    return !path.empty() && fs::exists(path, error);
}

// Zero, negative and NaN inputs become zero. Rounding up keeps a tiny positive time from becoming
// zero: 0.0004 s gives 1 ms.
Milliseconds from_seconds(double seconds) {
    if (!(seconds > 0)) return Milliseconds(0);
    return std::chrono::ceil<Milliseconds>(std::chrono::duration<double>(seconds));
}

double in_seconds(Milliseconds duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

// Every state the health thread reaches, shared with it, so a thread left running after a stop that gave
// up never touches a destroyed manager.
struct MountManager::Core {
    const Logger& log = get_logger("MM");
    MountHost host;
    bool enabled = true;
    std::string base_path = "/mnt";
    Milliseconds health_check_interval{};
    std::int64_t retry_count = 3;
    Milliseconds retry_interval{};
    double mount_timeout_seconds = 30;
    bool create_directories = true;
    std::vector<AuditSource> sources;

    // Guards mount_status only. It is not held while a mount command runs or a path is probed, so
    // readers of the status do not wait for a slow share.
    mutable std::mutex status_mutex;
    MountStatusMap mount_status;

    // Guards the map of locks just for the lookup; the lock found there is what a caller holds
    // during the whole mount.
    std::mutex target_locks_mutex;
    std::map<std::string, std::shared_ptr<std::mutex>> target_locks;

    // The key drops trailing slashes, so "/mnt/a/" and "/mnt/a" share one lock. Entries are not
    // removed, so later callers for a target get the same mutex.
    std::shared_ptr<std::mutex> lock_for(const std::string& target) {
        std::lock_guard guard(target_locks_mutex);
        auto& lock = target_locks[without_trailing_slash(target)];
        if (!lock) lock = std::make_shared<std::mutex>();
        return lock;
    }

    bool _is_mounted(const std::string& mount_point) const;
    bool _attempt_mount(const AuditSource& source) const;
    bool _mount_source(const AuditSource& source, const StopSignal* stop);
    bool _check_mount_permissions() const;
    void _ensure_base_directory() const;
    void _check_all_mounts(const StopSignal& stop);
    // The thread owns its share of the state, never the manager.
    void _health_monitor(const StopSignal& stop);
};

// An unknown name is appended with a default status, so the entries keep the order in which they
// were first recorded.
MountStatus& MountStatusMap::operator[](const std::string& name) {
    if (auto* found = find(name)) return *found;
    return entries_.emplace_back(name, MountStatus{}).second;
}

// Returns null for an unknown name. The pointer leads into the map, so for the shared map it may
// be used only while status_mutex is held.
const MountStatus* MountStatusMap::find(std::string_view name) const {
    for (const auto& [key, status] : entries_)
        if (key == name) return &status;
    return nullptr;
}

MountStatus* MountStatusMap::find(std::string_view name) {
    // as_const selects the const overload; without it this function would call itself without end.
    return const_cast<MountStatus*>(std::as_const(*this).find(name));
}

// Joins as text and drops empty and "." segments: "/mnt/a/" and "./log//x" give "/mnt/a/log/x". A
// ".." is kept, and symbolic links are not looked at. If nothing remains of a relative path, the
// result is ".".
std::string join_mount_path(std::string_view target, std::string_view path) {
    std::string joined;
    joined.reserve(target.size() + path.size() + 1);
    joined.append(target).append("/").append(path);
    std::string out;
    out.reserve(joined.size());
    if (joined.front() == '/') out.push_back('/');
    std::size_t start = 0;
    while (start < joined.size()) {
        auto end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        const std::string_view segment(joined.data() + start, end - start);
        if (!segment.empty() && segment != ".") {
            // No separator is added right after the root slash, which would give "//".
            if (!out.empty() && out.back() != '/') out.push_back('/');
            out.append(segment);
        }
        start = end + 1;
    }
    return out.empty() ? "." : out;
}

std::string decode_mount_field(std::string_view field) {
    const auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The mounts file writes a space in a path as \040, which yields (0 << 6) | (4 << 3) | 0 =
        // 32. A backslash without three octal digits after it is copied as it stands. The loop's
        // own step adds the fourth character to the three skipped here.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            out.push_back(
                static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

// Compares the path as text with the decoded mount point of each line, so a target configured
// through a symbolic link does not match the resolved path listed there.
bool MountManager::Core::_is_mounted(const std::string& mount_point) const {
    const std::string wanted = without_trailing_slash(mount_point);
    std::ifstream mounts(host.mounts_file);
    if (mounts) {
        std::string line;
        bool found = false;
        while (!found && std::getline(mounts, line)) {
            // "device mount-point type options dump pass", the fields split by single spaces.
            const auto first = line.find(' ');
            if (first == std::string::npos) continue;
            const auto second = line.find(' ', first + 1);
            const auto field = std::string_view(line).substr(
                first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
            found = decode_mount_field(field) == wanted;
        }
        // Reaching the end of the file is a reliable "not mounted"; only a read error without a
        // match falls through to the directory test.
        if (found || !mounts.bad()) return found;
    }
    // Without a readable mounts file, a mount point with something in it is taken to be mounted.
    try {
        std::error_code error;
        if (!fs::is_directory(mount_point, error)) return false;
        fs::directory_iterator entries(mount_point, error);
        return !error && entries != fs::directory_iterator();
    } catch (const std::exception&) {
        return false;
    }
}

// Runs the mount command once and reports whether it succeeded; failures are logged, not thrown.
// The mount, its source and its target must be present, which _mount_source checks before calling.
bool MountManager::Core::_attempt_mount(const AuditSource& source) const {
    try {
        const std::string& from = *source.mount->source;
        const std::string& to = *source.mount->target;
        const MountSettings& mount = *source.mount;
        const std::string type = lower_ascii(mount.type);
        std::vector<std::string> argv = {"sudo", "mount"};
        // An nfs share with options "ro" gives: sudo mount -t nfs -o ro -- source target. Both
        // cifs and smb are passed as type cifs.
        if (type == "nfs") {
            argv.insert(argv.end(), {"-t", "nfs"});
            if (mount.options) argv.insert(argv.end(), {"-o", *mount.options});
        } else if (type == "cifs" || type == "smb") {
            // Without options a guest mount; credentials come in through options (a credentials file).
            argv.insert(argv.end(), {"-t", "cifs", "-o", mount.options.value_or("guest")});
        } else if (mount.options) {
            // Another type is not passed on, which leaves it to mount to work out the file system.
            argv.insert(argv.end(), {"-o", *mount.options});
        }
        // Options first and "--" before the two paths: a source or target beginning with "-" is a
        // path, never an option of mount.
        argv.insert(argv.end(), {"--", from, to});
        const CommandResult result = host.runner->run(argv, from_seconds(mount_timeout_seconds));
        switch (result.outcome) {
            case CommandOutcome::Exited:
            case CommandOutcome::Signaled:
                if (result.succeeded()) return true;
                log.warning("⚠️ Mount command failed: {}", trim_ascii(result.standard_error));
                return false;
            case CommandOutcome::TimedOut:
                log.warning("⚠️ Mount command timed out after {}s", mount_timeout_seconds);
                return false;
            case CommandOutcome::StartFailed:
                log.warning("⚠️ Mount attempt failed: {}", result.error);
                return false;
        }
        // Reached only for an outcome that none of the cases names.
        return false;
    } catch (const std::exception& e) {
        log.warning("⚠️ Mount attempt failed: {}", e.what());
        return false;
    }
}

// Returns true when the target is mounted already or an attempt succeeds. A null stop means the
// waits between attempts cannot be cut short. The target's lock is held across all attempts and
// waits, so another call for the same target blocks until this one ends.
bool MountManager::Core::_mount_source(const AuditSource& source, const StopSignal* stop) {
    if (!source.mount) return false;
    const std::string name = source.display_name();
    const MountSettings& mount = *source.mount;
    if (!mount.source || mount.source->empty() || !mount.target || mount.target->empty()) {
        log.error("❌ Invalid mount configuration for {}", name);
        return false;
    }
    const std::string& target = *mount.target;
    // The health thread and a caller's remount may both reach for the same share; the second one
    // waits here and then finds it mounted.
    const auto target_lock = lock_for(target);
    std::lock_guard serialised(*target_lock);
    log.info("🔧 Mounting {}: {} → {}", name, *mount.source, target);
    try {
        std::error_code error;
        // The directory must exist before mount can use it. If creating it throws, the handler
        // below ends the call without any attempt.
        if (!fs::exists(target, error) && create_directories) {
            fs::create_directories(target);
            log.debug("📁 Created mount point: {}", target);
        }
        // Also covers a share that was mounted before this process started.
        if (_is_mounted(target)) {
            log.info("✅ {} already mounted at {}", name, target);
            return true;
        }
        // With a retry_count of 3 there are three attempts and two waits, logged as retries 1/2
        // and 2/2. A count of zero or less makes no attempt and reports failure.
        for (std::int64_t attempt = 0; attempt < retry_count; ++attempt) {
            if (attempt > 0) {
                log.info("🔄 Retry {}/{} for {}", attempt, retry_count - 1, name);
                if (stop) {
                    // A stop ends the health thread's recovery here rather than after the whole wait.
                    if (stop->wait_for(retry_interval)) return false;
                } else {
                    std::this_thread::sleep_for(retry_interval);
                }
            }
            if (_attempt_mount(source)) {
                log.info("✅ Successfully mounted {}", name);
                return true;
            }
        }
        log.error("❌ Failed to mount {} after {} attempts", name, retry_count);
        return false;
    } catch (const std::exception& e) {
        log.error("❌ Exception mounting {}: {}", name, e.what());
        return false;
    }
}

// Tests only that a mount command can be found and that the mounts file is readable. A failed
// probe counts as no, and initialize merely warns about it.
bool MountManager::Core::_check_mount_permissions() const {
    try {
        if (!host.runner->run({"which", "mount"}, host.probe_timeout).succeeded()) return false;
        return ::access(host.mounts_file.c_str(), R_OK) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// A failure is logged and not passed on, so initialize still goes on to the individual mounts.
void MountManager::Core::_ensure_base_directory() const {
    try {
        std::error_code error;
        if (!fs::exists(base_path, error) && create_directories) {
            fs::create_directories(base_path);
            log.info("📁 Created base directory: {}", base_path);
        }
    } catch (const std::exception& e) {
        log.error("❌ Failed to create base directory {}: {}", base_path, e.what());
    }
}

// One pass over the sources. Each share is probed before status_mutex is taken, the result is
// stored under the lock, and any recovery runs after its release, since a mount with its retries
// can take long.
void MountManager::Core::_check_all_mounts(const StopSignal& stop) {
    for (const auto& source : sources) {
        if (stop.stop_requested()) return;
        if (!source.enabled || !source.mount) continue;
        const bool mounted = _is_mounted(source.mount->target.value_or(""));
        const std::string path = full_audit_path(source);
        const bool accessible = nonempty_path_exists(path);
        const std::string name = source.display_name();
        bool was_mounted = false;
        {
            std::lock_guard lock(status_mutex);
            MountStatus* status = mount_status.find(name);
            // Entries are created by initialize alone; a source without one is not watched.
            if (!status) continue;
            // The old value must be read before it is overwritten, as the change between the two
            // decides what follows.
            was_mounted = status->mounted;
            status->mounted = mounted;
            status->accessible = accessible;
            status->last_check = host.clock->local_now();
            status->full_audit_path = path;
        }
        // Only a change leads to action. When a mounted share is lost, one recovery is tried; if
        // it works, the next pass sees false turn to true and logs it as recovered. If it fails,
        // later passes see false twice and do nothing until the share is mounted by other means.
        if (mounted == was_mounted) continue;
        if (mounted) {
            log.info("✅ {} mount recovered", name);
        } else {
            log.warning("⚠️ {} mount lost - attempting recovery", name);
            // The result is not written: the next pass records what it finds.
            _mount_source(source, &stop);
        }
    }
}

// Waits before checking, so the first pass comes one interval after the start, and a stop request
// ends the wait at once. The handlers keep a failed pass from ending the watch; an exception
// leaving the thread's body would terminate the process.
void MountManager::Core::_health_monitor(const StopSignal& stop) {
    while (!stop.wait_for(health_check_interval)) {
        try {
            _check_all_mounts(stop);
        } catch (const std::exception& e) {
            log.error("❌ Health monitoring error: {}", e.what());
        } catch (...) {
            log.error("❌ Health monitoring error: {}", "unknown error");
        }
    }
}

MountManagementSettings MountManagementSettings::read(const SectionReader& section) {
    MountManagementSettings settings;
    settings.enabled = section.flag("enabled", settings.enabled);
    settings.base_path = section.text("base_path", settings.base_path);
    settings.health_check_interval_minutes = section.written_number("health_check_interval_minutes", 5);
    settings.retry_count = section.whole_number("retry_count", settings.retry_count);
    settings.retry_interval_minutes = section.written_number("retry_interval_minutes", 1);
    settings.mount_timeout_seconds = section.written_number("mount_timeout_seconds", 30);
    settings.create_directories = section.flag("create_directories", settings.create_directories);
    settings.log_level = section.text("log_level", settings.log_level);
    settings.cleanup_on_shutdown = section.flag("cleanup_on_shutdown", settings.cleanup_on_shutdown);
    return settings;
}

// The host is moved in first because its optional intervals, read below, take precedence over the
// settings. Otherwise minutes are converted: 5 becomes 300 s, stored as 300000 ms.
MountManager::MountManager(const MountManagementSettings& settings, std::vector<AuditSource> sources, MountHost host)
    : core_(std::make_shared<Core>()) {
    Core& core = *core_;
    core.host = std::move(host);
    core.enabled = settings.enabled;
    core.base_path = settings.base_path;
    core.health_check_interval = core.host.health_check_interval.value_or(
        from_seconds(settings.health_check_interval_minutes.value * 60));
    core.retry_count = settings.retry_count;
    core.retry_interval =
        core.host.retry_interval.value_or(from_seconds(settings.retry_interval_minutes.value * 60));
    core.mount_timeout_seconds = settings.mount_timeout_seconds.value;
    core.create_directories = settings.create_directories;
    core.sources = std::move(sources);
    get_logger("MM").set_level(parse_level_name(settings.log_level));
}

// A thread that is left behind still holds its own pointer to Core, so the state outlives this
// manager for as long as it is needed.
MountManager::~MountManager() {
    // Bounded, and at once when a stop already gave the thread up.
    health_thread_.stop(core_->host.stop_wait);
}

std::string MountManager::get_full_audit_path(const AuditSource& source) const {
    return full_audit_path(source);
}

// Runs the mounts one after another on the caller's thread, including the waits between retries.
// It returns true even when management is disabled or no share could be mounted; false means that
// an exception ended the work.
bool MountManager::initialize() {
    Core& core = *core_;
    if (!core.enabled) {
        core.log.info("🔇 Mount management disabled");
        return true;
    }
    core.log.info("🔧 Initializing Mount Manager...");
    try {
        if (!core._check_mount_permissions())
            core.log.warning("⚠️ Limited mount permissions - will attempt read-only operations");
        core._ensure_base_directory();
        int success_count = 0;
        int total_count = 0;
        for (const auto& source : core.sources) {
            if (!source.enabled || !source.mount) continue;
            ++total_count;
            const bool mounted = core._mount_source(source, nullptr);
            if (mounted) ++success_count;
            // The accessible flag and the full audit path are not filled in here; the first health
            // pass sets them.
            MountStatus status;
            status.mounted = mounted;
            status.last_check = core.host.clock->local_now();
            status.mount_point = source.mount->target;
            status.source = source.mount->source;
            std::lock_guard lock(core.status_mutex);
            // Sources with the same display name, such as several without a name, share one entry,
            // and the last one written stays.
            core.mount_status[source.display_name()] = std::move(status);
        }
        if (total_count > 0)
            core.log.info("📊 Mount initialization: {}/{} sources mounted", success_count, total_count);
        else
            core.log.info("📋 No mount sources configured");
        // If nothing could be mounted, no watch is started.
        if (success_count > 0) _start_health_monitoring();
        return true;
    } catch (const std::exception& e) {
        core.log.error("❌ Mount manager initialization failed: {}", e.what());
        return false;
    }
}

// The lambda copies the pointer to Core rather than capturing this, as the thread may outlive the
// manager. When a watch is already running, start refuses and the call changes nothing.
void MountManager::_start_health_monitoring() {
    // A thread still asked to stop ends on its own; a new one takes over the watch.
    if (!health_thread_.start([core = core_](const StopSignal& stop) { core->_health_monitor(stop); })) return;
    core_->log.info("🔍 Started mount health monitoring (interval: {}s)", in_seconds(core_->health_check_interval));
}

MountStatusMap MountManager::get_mount_status() const {
    // The copy is completed before the lock is released, so the caller gets one consistent state
    // that later passes do not alter.
    std::lock_guard lock(core_->status_mutex);
    return core_->mount_status;
}

// Takes the first source whose configured name matches, even a disabled one. A source without a
// name is not found, not even as "unknown". The status is not updated here; a running watch
// notices the change on its next pass.
bool MountManager::remount_source(const std::string& source_name) {
    for (const auto& source : core_->sources) {
        if (source.name == source_name) return core_->_mount_source(source, nullptr);
    }
    return false;
}

// True when no watch was started or its thread ended within the host's stop wait; false when the
// thread was left behind.
bool MountManager::stop_monitoring() {
    if (!health_thread_.started()) return true;
    const bool ended = health_thread_.stop(core_->host.stop_wait);
    core_->log.info("🛑 Mount health monitoring stopped");
    return ended;
}

// May block for up to the host's stop wait. A repeated call does not wait again for a thread
// already given up.
void MountManager::shutdown() {
    core_->log.info("🔄 Shutting down Mount Manager...");
    stop_monitoring();
    core_->log.info("✅ Mount Manager shutdown complete");
}

bool MountManager::_is_mounted(const std::string& mount_point) const { return core_->_is_mounted(mount_point); }

bool MountManager::_mount_source(const AuditSource& source) { return core_->_mount_source(source, nullptr); }

// The interval in effect, after any override by the host and the rounding to milliseconds.
std::chrono::milliseconds MountManager::health_check_interval() const { return core_->health_check_interval; }

std::chrono::milliseconds MountManager::retry_interval() const { return core_->retry_interval; }

std::unique_ptr<MountManager> create_mount_manager(const MountManagementSettings& settings, std::vector<AuditSource> sources,
                                                   MountHost host) {
    return std::make_unique<MountManager>(settings, std::move(sources), std::move(host));
}

}  // namespace veyra
