#include "core/patterns/pattern_backup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/base/json_text.h"
#include "core/store/database.h"

namespace veyra {
namespace {

constexpr std::string_view kPrefix = "extensions_backup_";
constexpr std::string_view kSuffix = ".json";

bool is_backup_name(const std::string& name) {
    return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

}  // namespace

std::string pattern_backup_document(const std::vector<Record>& rows) {
    Json document = Json::array();
    for (const Record& row : rows) {
        Json entry = Json::object();
        for (const char* column : {"extension", "source", "description", "created_at"})
            entry[column] = to_json(row.get(column));
        document.push_back(std::move(entry));
    }
    return indented_json(document);
}

std::filesystem::path write_pattern_backup(const std::filesystem::path& directory, const std::vector<Record>& rows,
                                           const LocalDateTime& now) {
    std::filesystem::create_directories(directory);
    const std::string document = pattern_backup_document(rows);
    auto target = directory / (std::string(kPrefix) + format_local(now, "%Y%m%d_%H%M%S") + std::string(kSuffix));
    // Written aside and renamed, so a backup file is never seen half written; the name keeps the
    // daemon and patctl, which may share a working directory, from writing the same partial file.
    static std::atomic<unsigned> sequence{0};
    const auto partial = directory / fmt::format(".backup_{}_{}.partial", ::getpid(), sequence++);
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(document.data(), static_cast<std::streamsize>(document.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                    fmt::format("cannot write backup file '{}'", target.string()));
        }
    }
    std::filesystem::rename(partial, target);
    return target;
}

std::vector<std::filesystem::path> prune_pattern_backups(const std::filesystem::path& directory, std::size_t keep) {
    std::vector<std::filesystem::path> removed;
    if (keep == 0) return removed;
    std::vector<std::filesystem::path> backups;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.is_regular_file() && is_backup_name(entry.path().filename().string()))
            backups.push_back(entry.path());
    }
    if (backups.size() <= keep) return removed;
    // The names carry the time as %Y%m%d_%H%M%S, so their order is the order of writing.
    std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.filename() > b.filename(); });
    for (std::size_t i = keep; i < backups.size(); ++i) {
        std::filesystem::remove(backups[i]);
        removed.push_back(backups[i]);
    }
    return removed;
}

}  // namespace veyra
