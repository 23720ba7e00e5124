#pragma once

// The updater's insides, shared by its two sources; not for other components.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/logging.h"
#include "core/base/stoppable_thread.h"
#include "core/patterns/pattern_list.h"
#include "core/patterns/ransomware_updater.h"
#include "core/store/advisory_claims.h"

namespace veyra::detail {

class UpdaterState {
public:
    UpdaterState(ConnectionFactory connection_factory, UpdaterSettings settings,
                 std::shared_ptr<PatternCacheAccess> audit_processor, UpdaterOptions options);

    bool enabled() const { return settings_.enabled; }
    // The interval as written in the configuration, for the start-up line.
    const std::string& interval_text() const { return settings_.check_interval_minutes.text; }

    void _update_loop(const StopSignal& stop);
    // stop: the update thread's signal, or null for a call from the owner's own thread. A check
    // whose thread was left behind ends at its next network wait without touching anything more.
    bool update_extensions(bool force, const StopSignal* stop);

    bool add_extension_manual(std::string_view extension, const std::optional<std::string>& description);
    bool remove_extension_manual(std::string_view extension);
    std::int64_t remove_all_extensions();
    std::vector<Record> search_extension(std::string_view keyword);
    std::vector<Record> get_all_extensions();
    std::int64_t get_extensions_count();
    std::int64_t get_manual_extensions_count();
    std::int64_t get_total_extensions_count();
    std::optional<Record> _get_latest_extension();
    std::vector<SourceCount> get_extensions_by_source();
    UpdaterStatus get_status();
    bool force_reload_cache();

    // The wall-clock time of the last check that ended well, changed or not, in microseconds since
    // the epoch; 0 before the first. Read by the daemon's metrics without any of the locks below.
    std::atomic<std::int64_t> last_success_micros{0};
    void note_success() {
        last_success_micros =
            std::chrono::duration_cast<std::chrono::microseconds>(clock_->now().time_since_epoch()).count();
    }

    const std::vector<std::string>& urls() const { return settings_.urls; }
    std::chrono::milliseconds stop_wait() const { return options_.stop_wait; }
    const Logger& log() const { return log_; }

private:
    std::optional<std::string> _download_with_retry(const std::string& url, const StopSignal* stop);
    std::vector<std::string> _parse_extensions(std::string_view text) const;
    // The number of rows added, or nothing when the step failed and stored nothing.
    // With replace_remote the remote rows are deleted in the same transaction as the insert.
    std::optional<std::int64_t> _update_database(const std::vector<std::string>& extensions,
                                                 bool replace_remote = false);
    void _create_backup(ScopedConnection& cursor);
    void remove_old_backups();
    // The list text without its marker line; the remote rows go only once the rest has parsed.
    std::string apply_force_update_marker(const std::vector<std::string_view>& lines);
    // Drops the entries that would mark ordinary files, logging them once.
    void drop_over_broad(std::vector<std::string>& entries) const;
    // True unless another daemon on the database runs its update thread (said once until it stops).
    bool holds_updater_claim();
    // After a committed manual change: reload the processor's cache and log `message`, or say when it will be.
    void reload_cache_after_change(const std::string& message);
    std::int64_t count_rows(const char* failure_message, std::optional<std::string_view> source);

    ConnectionFactory connection_factory_;
    const UpdaterSettings settings_;
    std::shared_ptr<PatternCacheAccess> audit_processor;
    const UpdaterOptions options_;
    std::shared_ptr<const HttpClient> http_;
    std::shared_ptr<const Clock> clock_;
    Logger& log_;

    std::filesystem::path backup_directory_;

    // Held for a whole check and for each manual change, so that within one process a change
    // waits for a running check; re-entrant so a change made from within a check does not deadlock.
    std::recursive_mutex _lock;
    std::optional<std::string> last_hash;  // under _lock
    // The claim that makes this the one daemon running the update thread; under _lock.
    std::unique_ptr<AdvisoryClaims> updater_claim_;
    bool told_claimed_elsewhere_ = false;

    mutable std::mutex status_mutex_;  // guards last_update, read by get_status without _lock
    std::optional<LocalDateTime> last_update;
    std::atomic<std::int64_t> consecutive_failures{0};
};

}  // namespace veyra::detail
