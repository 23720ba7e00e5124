/*
 * Runs the SQL behind the audit_extensions table, where each row holds an extension pattern, its
 * source, a description and a creation time. The functions keep no state: they work on the
 * caller's ScopedConnection, send values as bound parameters and turn the returned records into
 * strings, times or counts. store_remote_patterns is the one that commits; after the other writes
 * the caller has to commit the scope, or the change does not last.
 */
#include "core/store/pattern_table.h"

#include <fmt/format.h>

#include "core/store/database.h"

namespace veyra::pattern_table {
namespace {

// Shared by all_rows and search so that both return records of the same shape. It is pasted into
// the statement by fmt, which is possible because column names cannot be bound as parameters.
constexpr std::string_view kRowColumns = "extension, source, description, created_at";

// Reads one time from the first row. No row, a null and a value of another type all give an empty
// result, so callers cannot tell these cases apart.
std::optional<LocalDateTime> first_time(const std::vector<Record>& rows, std::string_view column) {
    if (rows.empty()) return std::nullopt;
    if (const auto* time = rows.front().get_if<LocalDateTime>(column)) return *time;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> cache_patterns(ScopedConnection& scope) {
    std::vector<std::string> patterns;
    for (const Record& row :
         scope.query("SELECT extension FROM audit_extensions WHERE extension IS NOT NULL AND length(extension) > 0"))
        if (auto extension = row.text("extension")) patterns.push_back(std::move(*extension));
    return patterns;
}

std::optional<LocalDateTime> server_local_time(ScopedConnection& scope) {
    // LOCALTIMESTAMP has no time zone, which is why it arrives as LocalDateTime. PostgreSQL holds
    // it at the start of the transaction, so repeated calls within one transaction give the same
    // time.
    return first_time(scope.query("SELECT LOCALTIMESTAMP AS now"), "now");
}

std::optional<LocalDateTime> newest_manual_created_at(ScopedConnection& scope) {
    // MAX without GROUP BY returns one row even when nothing matches; its value is then null, and
    // first_time turns that into an empty result.
    return first_time(scope.query("SELECT MAX(created_at) AS newest FROM audit_extensions WHERE source = $1",
                                  {std::string(kManual)}),
                      "newest");
}

std::unordered_set<std::string> remote_patterns(ScopedConnection& scope) {
    std::unordered_set<std::string> patterns;
    for (const Record& row :
         scope.query("SELECT extension FROM audit_extensions WHERE source = $1", {std::string(kRemote)}))
        if (auto extension = row.text("extension")) patterns.insert(std::move(*extension));
    return patterns;
}

std::int64_t store_remote_patterns(ScopedConnection& scope, const TextArray& patterns, const std::string& description,
                                   bool replace_remote, const std::function<void()>& before_insert) {
    std::int64_t deleted = 0;
    if (replace_remote)
        deleted = scope.execute("DELETE FROM audit_extensions WHERE source = $1", {std::string(kRemote)});
    // An exception from the callback leaves before the commit, so the deletion above is not yet
    // permanent at that point.
    if (before_insert) before_insert();
    // One statement for the whole list; the ordinality keeps the rows in list order.
    if (!patterns.empty())
        scope.execute(
            "INSERT INTO audit_extensions (extension, source, description) "
            "SELECT entry, $2, $3 FROM unnest($1::text[]) WITH ORDINALITY AS list(entry, position) ORDER BY position",
            {patterns, std::string(kRemote), description});
    // Reached for an empty list too: with replace_remote that commits the deletion alone and
    // leaves no remote rows.
    scope.commit();
    return deleted;
}

std::vector<Record> all_rows(ScopedConnection& scope) {
    return scope.query(fmt::format("SELECT {} FROM audit_extensions", kRowColumns));
}

std::vector<Record> search(ScopedConnection& scope, const std::string& like) {
    // The text is bound as it comes, so % and _ in it act as wildcards; a caller who wants them
    // literally must escape them first.
    return scope.query(fmt::format("SELECT {} FROM audit_extensions WHERE extension ILIKE $1", kRowColumns), {like});
}

std::optional<Record> latest_row(ScopedConnection& scope) {
    std::vector<Record> rows =
        scope.query("SELECT extension, source, created_at FROM audit_extensions ORDER BY created_at DESC LIMIT 1");
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<std::optional<std::string>> newest_of_source(ScopedConnection& scope, std::string_view source,
                                                         std::int64_t limit) {
    // A null extension stays in the list as an empty optional, so the result has one entry per row
    // found.
    std::vector<std::optional<std::string>> patterns;
    for (const Record& row : scope.query(
             "SELECT extension FROM audit_extensions WHERE source = $1 ORDER BY created_at DESC LIMIT $2",
             {std::string(source), limit}))
        patterns.push_back(row.text("extension"));
    return patterns;
}

bool exists(ScopedConnection& scope, const std::string& pattern) {
    return !scope.query("SELECT 1 FROM audit_extensions WHERE extension = $1 LIMIT 1", {pattern}).empty();
}

void insert_manual(ScopedConnection& scope, const std::string& pattern, const std::string& description) {
    // created_at is not listed, so the table's own default supplies it.
    scope.execute("INSERT INTO audit_extensions (extension, source, description) VALUES ($1, $2, $3)",
                  {pattern, std::string(kManual), description});
}

std::int64_t delete_pattern(ScopedConnection& scope, const std::string& pattern) {
    return scope.execute("DELETE FROM audit_extensions WHERE extension = $1", {pattern});
}

std::int64_t delete_all(ScopedConnection& scope) { return scope.execute("DELETE FROM audit_extensions"); }

std::int64_t count(ScopedConnection& scope, std::optional<std::string_view> source) {
    // No source needs its own statement: comparing with a bound null would match no row instead of
    // all of them.
    const std::vector<Record> rows =
        source ? scope.query("SELECT count(*) AS count FROM audit_extensions WHERE source = $1", {std::string(*source)})
               : scope.query("SELECT count(*) AS count FROM audit_extensions");
    const auto* counted = rows.empty() ? nullptr : rows.front().get_if<std::int64_t>("count");
    return counted ? *counted : 0;
}

std::vector<std::pair<std::optional<std::string>, std::int64_t>> counts_by_source(ScopedConnection& scope) {
    std::vector<std::pair<std::optional<std::string>, std::int64_t>> counts;
    // GROUP BY puts rows with a null source into one group, which appears here with an empty
    // optional as its key.
    for (const Record& row : scope.query("SELECT source, count(*) AS count FROM audit_extensions GROUP BY source")) {
        const auto* counted = row.get_if<std::int64_t>("count");
        counts.emplace_back(row.text("source"), counted ? *counted : 0);
    }
    return counts;
}

}  // namespace veyra::pattern_table
