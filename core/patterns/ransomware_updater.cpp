/*
 * Keeps the remote ransomware patterns in the database in step with a downloaded list, on a
 * background thread at an interval or on demand. A check takes the first address that yields text,
 * parses and filters it, compares its digest with the last one applied, stores the missing
 * patterns and has the processor reload its cache. UpdaterState does this work with _lock held, so
 * checks run one at a time. RansomwareUpdater owns the thread and forwards its other calls to the
 * state.
 */
#include "core/patterns/ransomware_updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "core/base/config.h"
#include "core/patterns/pattern_backup.h"
#include "core/patterns/pattern_list.h"
#include "core/patterns/updater_state.h"
#include "core/store/pattern_table.h"

namespace veyra {
namespace detail {
namespace {

constexpr std::int64_t kFailuresWorthAnError = 5;

// Thrown inside a check whose thread was left behind when it comes back from a network wait; ends
// the thread without a word.
struct Abandoned {};

// Runs fn, a wait that touches nothing of the owner's, and gives the check up afterwards when its
// thread was left behind meanwhile.
template <typename Fn>
auto outside_gate(const StopSignal* stop, Fn&& fn) -> decltype(fn()) {
    struct GiveUpCheck {
        const StopSignal* stop;
        // A null stop means the check runs on a caller's own thread, so it is never given up.
        bool left_behind() const { return stop != nullptr && stop->left_behind(); }
    } const check{stop};
    if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        if (check.left_behind()) throw Abandoned{};
    } else {
        auto result = fn();
        // Abandoned does not derive from std::exception, so the handlers in _download_with_retry
        // and update_extensions let it through to the loop. _lock is released on the way.
        if (check.left_behind()) throw Abandoned{};
        return result;
    }
}

HttpTimeouts download_timeouts(double seconds) {
    // Clamped before the cast, as converting an out-of-range double to an integer is undefined:
    // 2.5 gives 2500 ms, a negative value 0 and anything above a day 86,400,000 ms.
    const auto bound = std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(seconds, 0.0, 86400.0) * 1000));
    return HttpTimeouts{bound, bound};
}

}  // namespace

// ---- State: construction ----

UpdaterState::UpdaterState(ConnectionFactory connection_factory, UpdaterSettings settings,
                           std::shared_ptr<PatternCacheAccess> processor, UpdaterOptions options)
    : connection_factory_(std::move(connection_factory)),
      settings_(std::move(settings)),
      audit_processor(std::move(processor)),
      options_(std::move(options)),
      http_(options_.http_client ? options_.http_client : std::make_shared<const HttpClient>()),
      clock_(options_.clock ? options_.clock : system_clock()),
      log_(get_logger("RA")),
      backup_directory_(options_.backup_directory.value_or(std::filesystem::path(settings_.backup_directory))) {}

// ---- State: the update check ----

void UpdaterState::_update_loop(const StopSignal& stop) {
    try {
        while (!stop.stop_requested()) {
            try {
                log_.debug("🔍 Checking for ransomware extensions updates...");
                if (update_extensions(false, &stop)) {
                    consecutive_failures = 0;
                    note_success();
                } else {
                    const std::int64_t failures = ++consecutive_failures;
                    if (failures >= kFailuresWorthAnError) log_.error("❌ {} consecutive update failures", failures);
                }
            } catch (const Abandoned&) {
                break;
            } catch (const std::exception& error) {
                ++consecutive_failures;
                log_.error("❌ Unexpected error in update loop: {}", error.what());
            }
            stop.wait_for(std::chrono::duration<double>(settings_.check_interval_minutes.value * 60.0));
        }
    } catch (...) {
        // Nothing may leave the thread, and a thread that was left behind must not even log.
    }
}

// Runs one check from download to cache reload. _lock is held for the whole of it, network waits
// and pauses included, so a second caller waits until it ends. True means the list was applied, it
// was unchanged, or another daemon holds the claim. False means no usable list was found or a step
// failed, and the cause has been logged by then.
bool UpdaterState::update_extensions(bool force, const StopSignal* stop) {
    std::lock_guard lock(_lock);
    // Only the update threads of several daemons compete; a forced check from a tool is the operator's.
    if (stop != nullptr && options_.build == UpdaterBuild::daemon && !holds_updater_claim()) return true;
    try {
        log_.info("🔄 Starting ransomware extensions update check...");
        std::optional<std::string> text;
        for (const std::string& url : settings_.urls) {
            log_.debug("📡 Fetching extensions from remote source...");
            text = _download_with_retry(url, stop);
            if (text) break;
        }
        if (!text) {
            log_.error("❌ Failed to download from all URLs");
            return false;
        }

        bool marker_forced = false;
        if (options_.build == UpdaterBuild::daemon) {
            // The lines are views into *text. apply_force_update_marker builds a new string before
            // the assignment replaces that text, and from then on lines must not be read.
            const std::vector<std::string_view> lines = split_list_lines(*text);
            if (!lines.empty() && is_force_update_marker(lines.front())) {
                *text = apply_force_update_marker(lines);
                marker_forced = true;
            }
        }

        std::vector<std::string> extensions = _parse_extensions(*text);
        // Filtered before the empty test, so a list of nothing but over-broad entries counts as a
        // failed check. A check removes rows only in _update_database, so even a marked list
        // without a usable entry leaves the stored rows in place.
        drop_over_broad(extensions);
        if (extensions.empty()) {
            log_.warning("⚠️ No extensions found in downloaded content");
            return false;
        }
        // Taken from the text without its marker, not from the entries: a changed comment gives a
        // new digest and one more database step, which then finds nothing to add.
        const std::string digest = sha256_hex(*text);
        const auto remote_source_count = static_cast<std::int64_t>(extensions.size());

        const std::int64_t current_count = get_extensions_count();
        const std::int64_t manual_count = get_manual_extensions_count();
        const std::int64_t total_count = get_total_extensions_count();
        log_.info("📊 Extensions count - Remote DB: {}, Manual DB: {}, Total DB: {}, Remote Source: {}", current_count,
                  manual_count, total_count, remote_source_count);
        if (const std::optional<Record> latest = _get_latest_extension()) {
            const auto shown = [&](const char* key) { return latest->text(key).value_or("unknown"); };
            log_.info("📋 Latest extension: '{}' from {} ({})", shown("extension"), shown("source"),
                      shown("created_at"));
        }

        // An empty remote table overrides the digest: if the rows have gone since the last update,
        // the same list would otherwise pass as unchanged and not be stored again.
        const bool daemon_forced = options_.build == UpdaterBuild::daemon && (marker_forced || current_count == 0);
        if (daemon_forced) {
            log_.info("⚡ Force update triggered (by ##force-update## or remote count=0). Will update extensions now.");
        } else if (!force && last_hash == digest) {
            if (current_count == remote_source_count)
                log_.info("✅ Database is up to date");
            else
                log_.info("✅ Content unchanged, but will verify database consistency");
            return true;
        }

        // Only the marker replaces the remote rows. The force argument and an empty remote table
        // just get past the digest test, and the step then adds what is missing.
        const std::optional<std::int64_t> added_count = _update_database(extensions, marker_forced);
        // A step that stored nothing must not mark the text as applied, or it would never be tried again.
        if (!added_count) return false;

        if (audit_processor) {
            // Runs even when no pattern was new. A failed reload is only logged: the rows are
            // stored by then, so the check still succeeds and the digest is kept.
            try {
                const std::size_t old_cache_size = audit_processor->cache_size();
                audit_processor->reload_ransomware_cache(connection_factory_);
                const std::size_t new_cache_size = audit_processor->cache_size();
                log_.info("🔄 Cache reloaded: {} → {} extensions", old_cache_size, new_cache_size);
            } catch (const std::exception& error) {
                log_.error("❌ Failed to reload cache: {}", error.what());
            }
        }

        {
            // last_update has a mutex of its own, held just for the assignment, as _lock is taken
            // for the whole check and would make a reader wait for the network.
            std::lock_guard status_lock(status_mutex_);
            last_update = clock_->local_now();
        }
        last_hash = digest;

        const std::int64_t final_count = get_extensions_count();
        const std::int64_t final_total = get_total_extensions_count();
        log_.info("✅ Update completed: {} new extensions added", *added_count);
        log_.info("📊 Remote extensions: {}, Total extensions (all sources): {}", final_count, final_total);
        return true;
    } catch (const std::exception& error) {
        log_.error("❌ Error during extension update: {}", error.what());
        return false;
    }
}

bool UpdaterState::holds_updater_claim() {
    try {
        // Created on first use and kept; the claim is asked for again at each check, so a daemon
        // that was refused can win it later.
        if (!updater_claim_) updater_claim_ = std::make_unique<AdvisoryClaims>(connection_factory_);
        if (updater_claim_->claim("pattern updater")) {
            told_claimed_elsewhere_ = false;
            return true;
        }
        // exchange sets the flag and returns its old value, so a run of refusals is logged once.
        // Winning the claim clears the flag, and the next refusal is logged again.
        if (!std::exchange(told_claimed_elsewhere_, true)) log_.info("⏸️ Pattern updater runs in another veyrad");
        return false;
    } catch (const std::exception& error) {
        // Without an answer the check goes ahead: its own database steps report the failure.
        log_.debug("Could not claim the pattern updater: {}", error.what());
        return true;
    }
}

// Only rebuilds the text; the remote rows go later, in _update_database. The first line is left
// out and the others are joined by LF whatever break they had, so marker, CR LF, a, CR LF, b comes
// out as a, LF, b.
std::string UpdaterState::apply_force_update_marker(const std::vector<std::string_view>& lines) {
    log_.info("⚡ Detected ##force-update## in remote database. Will clear remote extensions before update.");
    std::string rest;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (i > 1) rest += '\n';
        rest += lines[i];
    }
    return rest;
}

std::optional<std::string> UpdaterState::_download_with_retry(const std::string& url, const StopSignal* stop) {
    // A refused address is not retried; the caller moves on to the next one.
    if (!is_https_or_loopback_http(url)) {
        log_.error("❌ Refused list address '{}': only https:// is allowed, plain http:// only for a loopback host",
                   url);
        return std::nullopt;
    }
    const HttpTimeouts timeouts = download_timeouts(settings_.timeout_seconds);
    // max_retries counts all attempts, the first included: 3 gives up to three requests, and 0
    // gives none and returns nullopt.
    for (std::int64_t attempt = 1; attempt <= settings_.max_retries; ++attempt) {
        try {
            const HttpResult result = outside_gate(stop, [&] { return http_->get(url, timeouts, settings_.limits.max_list_bytes); });
            if (result.timed_out()) {
                log_.warning("⏰ Timeout on attempt {}/{}", attempt, settings_.max_retries);
            } else if (!result.succeeded()) {
                log_.warning("🌐 Network error on attempt {}/{}: {}", attempt, settings_.max_retries, result.error_text(url));
            } else {
                std::string text = decode_list_body(result.body, result.content_type);
                // A body of white space alone uses up an attempt, just as a network error does.
                if (!trim_white_space(text).empty()) return text;
                log_.warning("⚠️ Empty response from remote source");
            }
        } catch (const std::exception& error) {
            log_.warning("❌ Unexpected error on attempt {}/{}: {}", attempt, settings_.max_retries, error.what());
        }
        if (attempt < settings_.max_retries) {
            // Doubles from one second: 1, 2 and 4 seconds after attempts 1, 2 and 3. The exponent
            // stops at 30, which keeps the shift and the product with 1000 within 64 bits for any
            // max_retries.
            const auto pause =
                std::chrono::milliseconds(1000) * (std::int64_t{1} << std::min<std::int64_t>(attempt - 1, 30));
            // The pause goes through outside_gate too, so a thread left behind during it ends
            // there instead of sending another request. A sleep given in the options takes the
            // place of the real one.
            outside_gate(stop, [&] {
                if (options_.sleep)
                    options_.sleep(pause);
                else
                    std::this_thread::sleep_for(pause);
            });
        }
    }
    return std::nullopt;
}

std::vector<std::string> UpdaterState::_parse_extensions(std::string_view text) const {
    PatternList list = parse_pattern_list(text, settings_.limits);
    if (list.too_long > 0 || list.not_printable > 0)
        log_.warning("⚠️ Dropped {} list lines: {} longer than {} bytes, {} with characters outside printable ASCII",
                     list.too_long + list.not_printable, list.too_long, settings_.limits.max_line_bytes, list.not_printable);
    if (list.over_count > 0)
        log_.warning("⚠️ List holds more than {} patterns: kept the first {}, dropped {}", settings_.limits.max_patterns,
                     settings_.limits.max_patterns, list.over_count);
    // entries is a member of list, so a plain return would copy it; the move avoids that.
    return std::move(list.entries);
}

void UpdaterState::drop_over_broad(std::vector<std::string>& entries) const {
    std::vector<std::string> dropped;
    std::size_t dropped_count = 0;
    std::erase_if(entries, [&](const std::string& entry) {
        // The stored form is tested, as that is what would end up in the table: docx becomes
        // *.docx, matches report.docx and is dropped.
        const std::string pattern = stored_remote_pattern(entry);
        if (!matches_ordinary_file_name(pattern)) return false;
        ++dropped_count;
        // A pattern is named once however often it is listed: docx twice gives a count of 2 and
        // one name in the message.
        if (std::find(dropped.begin(), dropped.end(), pattern) == dropped.end()) dropped.push_back(pattern);
        return true;
    });
    if (dropped_count == 0) return;
    std::string names;
    for (const std::string& pattern : dropped) {
        if (!names.empty()) names += ", ";
        names += fmt::format("'{}'", pattern);
    }
    log_.warning("⚠️ Dropped {} remote entries that would match ordinary file names: {}", dropped_count, names);
}

std::optional<std::int64_t> UpdaterState::_update_database(const std::vector<std::string>& extensions,
                                                           bool replace_remote) {
    try {
        ScopedConnection scope = connection_factory_();
        // The remote rows about to be replaced count as absent.
        const std::unordered_set<std::string> existing =
            replace_remote ? std::unordered_set<std::string>{} : pattern_table::remote_patterns(scope);
        TextArray fresh;
        for (const std::string& entry : extensions) {
            std::string pattern = stored_remote_pattern(entry);
            // existing holds stored forms, so the entry is converted before the lookup; a bare
            // locked would not be found beside *.locked.
            if (!existing.contains(pattern)) fresh.emplace_back(std::move(pattern));
        }
        if (fresh.empty()) {
            log_.info("✅ No new extensions to add");
            // Zero is a success, unlike nullopt, so the caller goes on to reload the cache and
            // keep the digest. A replacement does not end here: existing is empty then, and the
            // caller passes at least one entry.
            return 0;
        }
        const auto added_count = static_cast<std::int64_t>(fresh.size());
        const std::string description =
            fmt::format("Auto-updated {}", format_local(clock_->local_now(), "%Y-%m-%d %H:%M"));
        const bool backup = settings_.backup_before_update;
        const std::int64_t deleted =
            pattern_table::store_remote_patterns(scope, fresh, description, replace_remote, [&] {
                // Handed to store_remote_patterns as a callback over the same connection. When
                // nothing is new the function has returned before this, so no backup is made.
                if (backup) _create_backup(scope);
            });
        if (replace_remote) log_.info("🗑️ Removed {} remote extensions before update (force-update)", deleted);
        log_.info("📈 Added {} new extensions to database", added_count);
        return added_count;
    } catch (const std::exception& error) {
        log_.error("❌ Database update error: {}", error.what());
        return std::nullopt;
    }
}

void UpdaterState::_create_backup(ScopedConnection& cursor) {
    try {
        const std::vector<Record> rows =
            pattern_table::all_rows(cursor);
        const auto backup_file = write_pattern_backup(backup_directory_, rows, clock_->local_now());
        log_.debug("💾 Backup created: {}", backup_file.string());
    } catch (const std::exception& error) {
        log_.warning("⚠️ Failed to create backup: {}", error.what());
        // The error goes no further, so a failed backup does not stop the update. Returning here
        // also skips the pruning: old backups are not removed when no new one was written.
        return;
    }
    remove_old_backups();
}

void UpdaterState::remove_old_backups() {
    try {
        // A negative backup_keep becomes 0 before the cast; turned straight into size_t, -1 would
        // be the largest value there is.
        const auto removed = prune_pattern_backups(
            backup_directory_, static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.backup_keep)));
        if (!removed.empty())
            log_.debug("🧹 Removed {} old backups, keeping the newest {}", removed.size(), settings_.backup_keep);
    } catch (const std::exception& error) {
        log_.warning("⚠️ Failed to remove old backups: {}", error.what());
    }
}

}  // namespace detail

UpdaterSettings UpdaterSettings::read(const SectionReader& section) {
    UpdaterSettings settings;
    settings.enabled = section.flag("enabled", settings.enabled);
    settings.check_interval_minutes = section.written_number("check_interval_minutes", 1);
    settings.max_retries = section.whole_number("max_retries", settings.max_retries);
    settings.timeout_seconds = section.number("timeout_seconds", settings.timeout_seconds);
    settings.backup_before_update = section.flag("backup_before_update", settings.backup_before_update);
    settings.backup_keep = section.whole_number("backup_keep", settings.backup_keep);
    // The order matters, as a check tries the addresses from the front: the primary one, then the
    // two backups.
    settings.urls = section.text_list(
        "urls", {std::string(RansomwareUpdater::PRIMARY_URL), std::string(RansomwareUpdater::BACKUP_URLS[0]),
                 std::string(RansomwareUpdater::BACKUP_URLS[1])});
    settings.limits = PatternListLimits::read(section);
    settings.backup_directory = section.text("backup_directory", settings.backup_directory);
    return settings;
}

UpdaterSettings UpdaterSettings::from_json(const Json& section) {
    return read_section<UpdaterSettings>(&section, "ransomware_auto_update");
}
using detail::UpdaterState;

// ---- RansomwareUpdater ----

RansomwareUpdater::RansomwareUpdater(ConnectionFactory connection_factory, UpdaterSettings settings,
                                     std::shared_ptr<PatternCacheAccess> audit_processor, UpdaterOptions options)
    : state_(std::make_shared<UpdaterState>(std::move(connection_factory), std::move(settings), std::move(audit_processor),
                                            std::move(options))) {}

RansomwareUpdater::~RansomwareUpdater() = default;

void RansomwareUpdater::start_auto_update() {
    // thread_mutex_ makes start and stop take turns, so of two starts at once the second finds the
    // thread running and only warns.
    std::lock_guard guard(thread_mutex_);
    const Logger& log = state_->log();
    try {
        if (!state_->enabled()) {
            log.info("🔄 Auto-update is disabled in configuration");
            return;
        }
        if (thread_.running()) {
            log.warning("⚠️ Auto-update thread is already running");
            return;
        }
        log.info("🚀 Starting auto-update scheduler (every {} minutes)", state_->interval_text());
        // The thread gets its own shared_ptr to the state and not this, so the state stays alive
        // even if the thread outlasts the updater.
        thread_.start([state = state_](const StopSignal& stop) { state->_update_loop(stop); });
    } catch (const std::exception& error) {
        log.error("❌ Failed to start auto-update scheduler: {}", error.what());
    }
}

void RansomwareUpdater::stop_auto_update() {
    std::lock_guard guard(thread_mutex_);
    const Logger& log = state_->log();
    log.info("🛑 Stopping auto-update scheduler...");
    // A thread left behind in a network wait ends itself in outside_gate once that wait returns.
    thread_.stop(state_->stop_wait());
    log.info("✅ Auto-update scheduler stopped");
}

bool RansomwareUpdater::update_extensions(bool force) {
    // The null stop runs the check on the caller's thread, past the claim test. Success is
    // recorded here because the state's method leaves that to its caller; the loop does it for its
    // own checks.
    const bool updated = state_->update_extensions(force, nullptr);
    if (updated) state_->note_success();
    return updated;
}

std::optional<std::chrono::system_clock::time_point> RansomwareUpdater::last_success_time() const {
    // Read once into a local, so the zero test and the conversion see the same value even if a
    // check finishes in between. Zero stands for no success so far.
    const std::int64_t micros = state_->last_success_micros;
    if (micros == 0) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micros)));
}

bool RansomwareUpdater::add_extension_manual(std::string_view extension, const std::optional<std::string>& description) {
    return state_->add_extension_manual(extension, description);
}
bool RansomwareUpdater::remove_extension_manual(std::string_view extension) {
    return state_->remove_extension_manual(extension);
}
std::int64_t RansomwareUpdater::remove_all_extensions() { return state_->remove_all_extensions(); }
std::vector<Record> RansomwareUpdater::search_extension(std::string_view keyword) {
    return state_->search_extension(keyword);
}
std::vector<Record> RansomwareUpdater::get_all_extensions() { return state_->get_all_extensions(); }
std::int64_t RansomwareUpdater::get_extensions_count() { return state_->get_extensions_count(); }
std::int64_t RansomwareUpdater::get_manual_extensions_count() { return state_->get_manual_extensions_count(); }
std::int64_t RansomwareUpdater::get_total_extensions_count() { return state_->get_total_extensions_count(); }
std::optional<Record> RansomwareUpdater::_get_latest_extension() { return state_->_get_latest_extension(); }
std::vector<SourceCount> RansomwareUpdater::get_extensions_by_source() { return state_->get_extensions_by_source(); }
bool RansomwareUpdater::force_reload_cache() { return state_->force_reload_cache(); }
const std::vector<std::string>& RansomwareUpdater::urls() const { return state_->urls(); }

UpdaterStatus RansomwareUpdater::get_status() {
    UpdaterStatus status = state_->get_status();
    // The thread belongs to the updater and not to the state, so this field is filled in here. On
    // an error the status goes out as the state built it.
    if (!status.error) {
        status.thread_running = thread_.running();
    }
    return status;
}

}  // namespace veyra
