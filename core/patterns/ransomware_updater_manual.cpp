// The updater's manual changes and queries of audit_extensions.
#include <fmt/format.h>

#include "core/analysis/ransomware_cache.h"
#include "core/base/config.h"
#include "core/base/utf8.h"
#include "core/patterns/pattern_list.h"
#include "core/patterns/updater_state.h"
#include "core/store/pattern_table.h"

namespace veyra::detail {
namespace {

// A stored time as ISO timestamp text; null stays null.
Value iso_text_of(const Value& value) {
    // Only the two time alternatives are converted; any other value, null included, is handed back
    // as it came.
    if (const auto* local = std::get_if<LocalDateTime>(&value)) return iso_text(*local);
    if (const auto* zoned = std::get_if<TimestampTz>(&value)) return iso_text(*zoned);
    return value;
}

// Takes the caller's open connection, so get_status and get_extensions_by_source each decide how
// long it is held. Each source name is moved out of the table layer's result, which is discarded
// afterwards.
std::vector<SourceCount> counts_by_source(ScopedConnection& scope) {
    std::vector<SourceCount> counts;
    for (auto& [source, count] : pattern_table::counts_by_source(scope)) counts.push_back({std::move(source), count});
    return counts;
}

}  // namespace

// Last step of the three manual changes, called with `_lock` held and only after their commit. An
// exception from the reload ends here, because the callers' own catch blocks would turn it into
// false or 0 although the table has already changed.
void UpdaterState::reload_cache_after_change(const std::string& message) {
    if (!audit_processor) {
        log_.info("ℹ️ Cache will be updated when main system starts");
        return;
    }
    try {
        audit_processor->reload_ransomware_cache(connection_factory_);
        log_.info("{}", message);
    } catch (const std::exception& error) {
        // The change is committed: a failed reload must not report it as failed.
        log_.error("❌ Failed to reload cache: {}", error.what());
    }
}

// Normalises the text, looks for it, inserts it, commits and then refreshes the cache. `_lock`
// spans all of this, so no update check in this process can change the rows between the look-up
// and the insert. False means either an existing pattern or an error; only the log tells them
// apart.
bool UpdaterState::add_extension_manual(std::string_view extension, const std::optional<std::string>& description) {
    std::lock_guard lock(_lock);
    try {
        // Inside the try, so text that makes the normaliser throw is logged and answered with
        // false. Removal uses the same function, so both methods look for the same stored form.
        const std::string pattern = normalise_manual_pattern(extension);
        ScopedConnection scope = connection_factory_();
        // An existing pattern keeps its row and description as they are: the new description is
        // dropped, and neither commit nor reload happens.
        if (pattern_table::exists(scope, pattern)) {
            log_.info("Extension '{}' already exists", pattern);
            return false;
        }
        // An absent and an empty description are treated alike and get a generated text with the
        // local time to the minute. The time comes from `clock_`, so a clock given in the options
        // decides it.
        const std::string text =
            description && !description->empty()
                ? *description
                : fmt::format("Manually added {}", format_local(clock_->local_now(), "%Y-%m-%d %H:%M"));
        pattern_table::insert_manual(scope, pattern, text);
        // Must come before the reload, which is given the connection factory and not this scope,
        // so it could otherwise read the table without the new row.
        scope.commit();
        reload_cache_after_change(fmt::format("🔄 Cache updated with new extension: {}", pattern));
        log_.info("✅ Manual extension added: {}", pattern);
        return true;
    } catch (const std::exception& error) {
        log_.error("❌ Error adding manual extension: {}", error.what());
        return false;
    }
}

// The mirror of add_extension_manual, with the same lock, normalisation and order of commit and
// reload. False covers both a pattern that was not there and a failure.
bool UpdaterState::remove_extension_manual(std::string_view extension) {
    std::lock_guard lock(_lock);
    try {
        const std::string pattern = normalise_manual_pattern(extension);
        ScopedConnection scope = connection_factory_();
        const std::int64_t deleted = pattern_table::delete_pattern(scope, pattern);
        // Nothing matched, so the method leaves without a commit and the cache is not reloaded for
        // an unchanged table.
        if (deleted == 0) {
            log_.info("Extension '{}' not found", pattern);
            return false;
        }
        scope.commit();
        reload_cache_after_change(fmt::format("🔄 Cache updated after removing: {}", pattern));
        log_.info("✅ Manual extension removed: {}", pattern);
        return true;
    } catch (const std::exception& error) {
        log_.error("❌ Error removing manual extension: {}", error.what());
        return false;
    }
}

// Commits and reloads even when no row was deleted. The result 0 therefore stands for an already
// empty table as well as for a failure, which only the log shows.
std::int64_t UpdaterState::remove_all_extensions() {
    std::lock_guard lock(_lock);
    try {
        ScopedConnection scope = connection_factory_();
        const std::int64_t deleted = pattern_table::delete_all(scope);
        scope.commit();
        reload_cache_after_change("🔄 Cache updated after removing all extensions");
        log_.info("✅ Removed all extensions from database ({} rows)", deleted);
        return deleted;
    } catch (const std::exception& error) {
        log_.error("❌ Error removing all extensions: {}", error.what());
        return 0;
    }
}

// Runs without `_lock`, so a search does not wait for a running update check. An error gives an
// empty list, the same answer as no match.
std::vector<Record> UpdaterState::search_extension(std::string_view keyword) {
    try {
        const std::string lowered = lower_text(keyword);
        // The keyword is lowered, trimmed and then wrapped for a LIKE match anywhere in the text:
        // " LocK " becomes "%lock%". A blank keyword becomes "%%", which matches any text that is
        // not null.
        const std::string like = fmt::format("%{}%", trim_white_space(lowered));
        ScopedConnection scope = connection_factory_();
        std::vector<Record> rows = pattern_table::search(scope, like);
        for (Record& row : rows) row.set("created_at", iso_text_of(row.get("created_at")));
        return rows;
    } catch (const std::exception& error) {
        log_.error("❌ Error searching extensions: {}", error.what());
        return {};
    }
}

// Has no catch, unlike the other queries here, so a caller can tell a failed read from an empty
// table.
std::vector<Record> UpdaterState::get_all_extensions() {
    ScopedConnection scope = connection_factory_();
    return pattern_table::all_rows(scope);
}

// Shared body of the three counters below; without a source the count is not narrowed to one. A
// failure is logged with the caller's message and returned as 0, so 0 alone does not prove that
// there are no rows.
std::int64_t UpdaterState::count_rows(const char* failure_message, std::optional<std::string_view> source) {
    try {
        ScopedConnection scope = connection_factory_();
        return pattern_table::count(scope, source);
    } catch (const std::exception& error) {
        log_.error("{}: {}", failure_message, error.what());
        return 0;
    }
}

std::int64_t UpdaterState::get_extensions_count() {
    return count_rows("❌ Error getting extensions count", pattern_table::kRemote);
}

std::int64_t UpdaterState::get_manual_extensions_count() {
    return count_rows("❌ Error getting manual extensions count", pattern_table::kManual);
}

std::int64_t UpdaterState::get_total_extensions_count() {
    return count_rows("❌ Error getting total extensions count", std::nullopt);
}

// Nothing is returned both for an empty table and for a failed read; the failure is also logged.
std::optional<Record> UpdaterState::_get_latest_extension() {
    try {
        ScopedConnection scope = connection_factory_();
        std::optional<Record> latest = pattern_table::latest_row(scope);
        if (!latest) return std::nullopt;
        latest->set("created_at", iso_text_of(latest->get("created_at")));
        return latest;
    } catch (const std::exception& error) {
        log_.error("❌ Error getting latest extension: {}", error.what());
        return std::nullopt;
    }
}

std::vector<SourceCount> UpdaterState::get_extensions_by_source() {
    try {
        ScopedConnection scope = connection_factory_();
        return counts_by_source(scope);
    } catch (const std::exception& error) {
        log_.error("❌ Error getting extensions by source: {}", error.what());
        return {};
    }
}

// Combines one database read with the state held in memory. `thread_running` keeps its default
// here, because the thread belongs to RansomwareUpdater and not to this state.
UpdaterStatus UpdaterState::get_status() {
    try {
        UpdaterStatus status;
        {
            // The inner block ends the connection's scope before `status_mutex_` is taken, so the
            // two are not held together.
            ScopedConnection scope = connection_factory_();
            status.extension_counts = counts_by_source(scope);
        }
        // Summed from the counts just read instead of a second query, so total and parts agree:
        // 200 and 5 give 205.
        for (const SourceCount& entry : status.extension_counts) status.total_extensions += entry.count;
        status.auto_update_enabled = enabled();
        {
            // This mutex guards `last_update` alone. Taking `_lock` instead would make a status
            // request wait for a whole update check.
            std::lock_guard lock(status_mutex_);
            if (last_update) status.last_update = iso_text(*last_update);
        }
        status.check_interval_minutes = settings_.check_interval_minutes.value;
        status.consecutive_failures = consecutive_failures;
        return status;
    } catch (const std::exception& error) {
        log_.error("❌ Error getting status: {}", error.what());
        // Starts from a fresh object so that counts read before the failure do not appear next to
        // the error.
        UpdaterStatus failed;
        failed.error = error.what();
        return failed;
    }
}

// Unlike the reload after a manual change, this one reports its outcome: false without a
// processor, when the reload returns false, or on an exception. The sizes before and after are
// read only for the log line.
bool UpdaterState::force_reload_cache() {
    if (!audit_processor) {
        log_.warning("⚠️ No audit processor available for cache reload");
        return false;
    }
    try {
        const std::size_t old_cache_size = audit_processor->cache_size();
        const bool reloaded = audit_processor->reload_ransomware_cache(connection_factory_);
        const std::size_t new_cache_size = audit_processor->cache_size();
        if (!reloaded) {
            log_.error("❌ Failed to force reload cache");
            return false;
        }
        log_.info("🔄 Cache force reloaded: {} → {} extensions", old_cache_size, new_cache_size);
        return true;
    } catch (const std::exception& error) {
        log_.error("❌ Error force reloading cache: {}", error.what());
        return false;
    }
}

}  // namespace veyra::detail
