/*
 * Loads a user name and password from a small key=value text file, checking the file before its
 * content. The type and permission checks come first, so a refused file is never opened. Parsing
 * then gathers both values, and each failure leaves as a ConfigError that names the path only.
 */
#include "core/base/credentials_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "core/base/config.h"
#include "core/base/utf8.h"

namespace veyra {
namespace {

constexpr std::size_t kMaxLines = 1000;

}  // namespace

BasicCredentials read_credentials_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw ConfigError(fmt::format("credentials file {} cannot be read: {}", path.string(), std::strerror(errno)));
    if (!S_ISREG(info.st_mode))
        throw ConfigError(fmt::format("credentials file {} is not a regular file", path.string()));
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw ConfigError(fmt::format("credentials file {} is open to other users (mode {:o}); allow its owner "
                                      "only (chmod 600)",
                                      path.string(), info.st_mode & 07777));
    std::ifstream in(path);
    if (!in) throw ConfigError(fmt::format("credentials file {} cannot be opened", path.string()));

    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string line;
    for (std::size_t count = 0; count < kMaxLines && std::getline(in, line); ++count) {
        const std::string_view text = trim_ascii(line);
        // Skipped lines are judged after trimming, so an indented "#" starts a comment as well.
        if (text.empty() || text.front() == '#') continue;
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        // Only the key is trimmed: "user = bob" gives the key "user" and the value " bob", its
        // space kept.
        const std::string_view key = trim_ascii(text.substr(0, equals));
        // The value is taken as written after the "=": a password may begin or end with spaces.
        std::string value = line.substr(line.find('=') + 1);
        if (!value.empty() && value.back() == '\r') value.pop_back();
        // A repeated key overwrites the earlier value, so the last one counts.
        if (key == "username" || key == "user") username = std::move(value);
        else if (key == "password" || key == "pass") password = std::move(value);
    }
    if (!username || username->empty())
        throw ConfigError(fmt::format("credentials file {} has no username= line", path.string()));
    // An empty password is accepted as long as its line exists; an empty user name is not.
    if (!password)
        throw ConfigError(fmt::format("credentials file {} has no password= line", path.string()));
    return BasicCredentials{std::move(*username), std::move(*password)};
}

}  // namespace veyra
