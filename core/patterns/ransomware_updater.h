#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.h"
#include "core/base/http_client.h"
#include "core/base/json_text.h"
#include "core/base/record.h"
#include "core/base/stoppable_thread.h"
#include "core/base/time_text.h"
#include "core/patterns/pattern_cache_access.h"
#include "core/patterns/pattern_list.h"
#include "core/store/database.h"

namespace veyra {

namespace detail {
class UpdaterState;
}  // namespace detail

// Which program the updater serves. The daemon's update check honours the force-update marker and
// applies the list whenever the table holds no remote row; patctl's does neither.
enum class UpdaterBuild { daemon, patctl };

// What tests and programs may steer; every member has the production default.
struct UpdaterOptions {
    UpdaterBuild build = UpdaterBuild::daemon;
    std::shared_ptr<const HttpClient> http_client;  // null: verifies against the system's CAs
    std::shared_ptr<const Clock> clock;             // null: the system clock
    // The back-off between attempts; empty: a real sleep. It may still run after stop_auto_update gave
    // the thread up, so it must own whatever it uses.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Where backups go; unset: the `backup_directory` setting, or backups/ransomware_extensions below
    // the working directory.
    std::optional<std::filesystem::path> backup_directory;
    std::chrono::milliseconds stop_wait{5000};  // how long stop_auto_update waits for the thread to end
};

// The ransomware_auto_update section.
struct UpdaterSettings {
    bool enabled = true;
    WrittenNumber check_interval_minutes = WrittenNumber::of(1);
    std::int64_t max_retries = 3;
    double timeout_seconds = 30;
    bool backup_before_update = true;
    std::int64_t backup_keep = 100;  // backups kept after a new one; below 0 counts as 0
    std::vector<std::string> urls;   // the addresses a check tries, in order; empty: the built-in ones
    PatternListLimits limits;
    std::string backup_directory = "backups/ransomware_extensions";  // unless UpdaterOptions names one

    static UpdaterSettings read(const SectionReader& section);
    // Throws ConfigError naming every wrong key.
    static UpdaterSettings from_json(const Json& section);
};

struct SourceCount {
    std::optional<std::string> source;  // absent for rows without a source
    std::int64_t count = 0;
};

// The updater's state as get_status reports it. When the table cannot be read only `error` is set
// and every other member keeps its default (off, absent, zero).
struct UpdaterStatus {
    bool auto_update_enabled = false;
    std::optional<std::string> last_update;  // ISO timestamp text of the last completed database step
    double check_interval_minutes = 0;
    std::int64_t consecutive_failures = 0;
    bool thread_running = false;
    std::vector<SourceCount> extension_counts;  // one entry per source, in the database's order
    std::int64_t total_extensions = 0;
    std::optional<std::string> error;
};

// Keeps the remote rows of audit_extensions in step with a published list (a background thread in
// the daemon, a forced check in patctl) and carries the operator's manual changes and queries.
class RansomwareUpdater {
public:
    // The built-in list addresses, tried in this order unless `urls` is configured.
    static constexpr std::string_view PRIMARY_URL = "https://lists.halvane.example/ransomware_database.txt";
    static constexpr std::array<std::string_view, 2> BACKUP_URLS = {
        "https://mirror.halvane.example/ransomware_db.txt", "https://halvane-lists.example.net/ransomware_db.txt"};

    // Touches neither network nor database.
    RansomwareUpdater(ConnectionFactory connection_factory, UpdaterSettings settings,
                      std::shared_ptr<PatternCacheAccess> audit_processor = nullptr, UpdaterOptions options = {});
    // Asks a running thread to end and gives it up without waiting for its check.
    ~RansomwareUpdater();
    RansomwareUpdater(const RansomwareUpdater&) = delete;
    RansomwareUpdater& operator=(const RansomwareUpdater&) = delete;

    void start_auto_update();
    // Waits for the thread at most `stop_wait` in all, database work included; a thread still busy
    // then is left behind: it finishes the step it is in on its own state and starts nothing more.
    void stop_auto_update();
    // One complete update check; false when it failed.
    bool update_extensions(bool force = false);

    bool add_extension_manual(std::string_view extension, const std::optional<std::string>& description = std::nullopt);
    bool remove_extension_manual(std::string_view extension);
    std::int64_t remove_all_extensions();

    // Rows as records of `extension`, `source`, `description`, `created_at` (ISO text or null).
    std::vector<Record> search_extension(std::string_view keyword);
    // The same with `created_at` as the stored time; throws the database's error.
    std::vector<Record> get_all_extensions();
    std::int64_t get_extensions_count();
    std::int64_t get_manual_extensions_count();
    std::int64_t get_total_extensions_count();
    std::vector<SourceCount> get_extensions_by_source();
    UpdaterStatus get_status();
    bool force_reload_cache();
    // When an update check last ended well (the list applied or found current); absent before the first.
    std::optional<std::chrono::system_clock::time_point> last_success_time() const;

    // The addresses a check tries, in order.
    const std::vector<std::string>& urls() const;

private:
    friend class RansomwareUpdaterTestPeer;

    // `extension`, `source` and `created_at` (ISO text or null) of the newest row; the update check's
    // own step, reached by tests through the peer.
    std::optional<Record> _get_latest_extension();

    // Shared with the thread, so a thread given up on stop never outlives what it uses.
    std::shared_ptr<detail::UpdaterState> state_;
    std::mutex thread_mutex_;  // one start or stop at a time
    StoppableThread thread_;
};

}  // namespace veyra
