/*
 * Saves pattern rows as time-stamped JSON files and deletes the oldest ones. Writing makes the
 * folder, checks its kind, mode and owner, and only then puts the text into a temporary file that
 * is renamed to its final name. Pruning is a separate call that finds backups by listing the
 * folder, so the file names are the only record of their age.
 */
#include "core/patterns/pattern_backup.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/base/json_text.h"
#include "core/base/owned_fd.h"
#include "core/store/database.h"

namespace veyra {
namespace {

constexpr std::string_view kPrefix = "extensions_backup_";
constexpr std::string_view kSuffix = ".json";

// The strict comparison demands at least one character between prefix and suffix, so
// `extensions_backup_.json` is not taken for a backup.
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

void check_backup_directory(const std::filesystem::path& directory) {
    // stat follows links, so a link to a folder is judged by the folder's own mode and owner.
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0)
        throw std::system_error(errno, std::generic_category(),
                                fmt::format("cannot examine backup folder '{}'", directory.string()));
    if (!S_ISDIR(info.st_mode))
        throw std::runtime_error(fmt::format("backup folder '{}' is not a directory", directory.string()));
    // The mask keeps the sticky bit for the message; a folder with mode 1777 is still refused.
    const auto mode = static_cast<unsigned>(info.st_mode & 07777);
    // Anyone who may create names in the folder may plant a link or a file where a backup goes.
    if ((info.st_mode & S_IWOTH) != 0)
        throw std::runtime_error(fmt::format(
            "backup folder '{}' is writable by others (mode {:04o}); refusing to write backups there", directory.string(),
            mode));
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        throw std::runtime_error(fmt::format(
            "backup folder '{}' belongs to user {}, neither this user ({}) nor root; refusing to write backups there",
            directory.string(), info.st_uid, ::geteuid()));
}

std::filesystem::path write_pattern_backup(const std::filesystem::path& directory, const std::vector<Record>& rows,
                                           const LocalDateTime& now) {
    std::filesystem::create_directories(directory);
    check_backup_directory(directory);
    const std::string document = pattern_backup_document(rows);
    // The name resolves to whole seconds, so a second backup within the same second replaces the
    // first.
    auto target = directory / (std::string(kPrefix) + format_local(now, "%Y%m%d_%H%M%S") + std::string(kSuffix));
    // Written under a fresh name that mkstemp creates exclusively (never through a link, never an
    // existing file) and renamed into place, which replaces a link at the final name rather than
    // following it; so a backup file is never seen half written either.
    std::string partial = (directory / ".backup_XXXXXX.partial").string();
    // mkstemps writes the chosen name back into `partial`, which the later unlink and rename rely
    // on. That name does not start with kPrefix, so pruning passes over a leftover.
    OwnedFd fd(::mkstemps(partial.data(), static_cast<int>(std::string_view(".partial").size())));
    if (fd.get() < 0)
        throw std::system_error(errno, std::generic_category(),
                                fmt::format("cannot create a temporary backup file in '{}'", directory.string()));
    // Takes the error number by value, so errno is read before unlink can overwrite it; it always
    // throws, so the callers need no return after it.
    const auto fail = [&](int error) {
        ::unlink(partial.c_str());
        throw std::system_error(error, std::generic_category(),
                                fmt::format("cannot write backup file '{}'", target.string()));
    };
    // mkstemps creates the file with mode 0600; fchmod sets 0640 whatever the umask is.
    if (::fchmod(fd.get(), 0640) != 0) fail(errno);
    std::string_view rest = document;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        // A short write just shortens `rest`, but a write of zero bytes becomes EIO, since
        // retrying it could loop forever.
        if (written <= 0) fail(written < 0 ? errno : EIO);
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Closed by hand so that an error reported only at close still prevents the rename.
    if (::close(fd.release()) != 0) fail(errno);
    if (::rename(partial.c_str(), target.c_str()) != 0) fail(errno);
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
    // The list is newest first, so with five backups and keep 3 the entries at 3 and 4, the two
    // oldest, go.
    for (std::size_t i = keep; i < backups.size(); ++i) {
        std::filesystem::remove(backups[i]);
        removed.push_back(backups[i]);
    }
    return removed;
}

}  // namespace veyra
