/*
 * Finds the config.json a command-line tool should open, together with the project root it belongs
 * to. A non-empty path argument is expanded, made absolute and checked by name and existence;
 * otherwise the search climbs from a start directory, by default the executable's own. Both routes
 * answer with a ConfigLookup variant, so locate_config neither prints nor exits, and
 * resolve_config_path turns a failure into a message and the end of the process. The file is not
 * opened here.
 */
#include "tools/config_discovery.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

namespace veyra::tools {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotFoundText = "config/config.json not found in parent directories.";

// Anything at all at the path, a dangling link included: the tool's loader judges the rest.
bool entry_exists(const fs::path& path) {
    // The error_code overload does not throw; an entry that cannot be examined, for instance
    // behind a directory without search permission, counts as absent.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// HOME wins whenever it is set, even to an empty string; the password database is asked only when
// it is unset. The result is a copy because getpwuid may reuse its storage on a later call.
std::optional<std::string> home_of_current_user() {
    if (const char* home = std::getenv("HOME")) return std::string(home);
    if (const passwd* entry = ::getpwuid(::getuid())) return std::string(entry->pw_dir);
    return std::nullopt;
}

// "~" or "~name" at the start become that user's home directory; an unknown user leaves the text as it is.
std::string expand_tilde(const std::string& text) {
    if (text.empty() || text.front() != '~') return text;
    // Marks the end of the user name: 1 for "~" or "~/x", meaning the current user, and 4 for
    // "~bob/x", where "bob" is looked up.
    std::size_t end = text.find('/', 1);
    if (end == std::string::npos) end = text.size();
    std::optional<std::string> home;
    if (end == 1) {
        home = home_of_current_user();
    } else if (const passwd* entry = ::getpwnam(text.substr(1, end - 1).c_str())) {
        home = std::string(entry->pw_dir);
    }
    if (!home) return text;
    while (home->size() > 1 && home->back() == '/') home->pop_back();
    // Avoids a double slash when the home is the root: "/" with "~/a" gives "/a", while
    // "/home/bob" with "~/a" gives "/home/bob/a".
    std::string expanded = (*home == "/" && end < text.size() ? std::string() : *home) + text.substr(end);
    // An empty home with a bare "~" would leave nothing, so the root stands in.
    return expanded.empty() ? "/" : expanded;
}

ConfigLookup locate_named(const std::string& config_arg) {
    std::error_code ec;
    fs::path path = fs::absolute(expand_tilde(config_arg), ec);
    if (ec) return ConfigNotFound{"❌ Config file not found: " + config_arg};
    // Links and ".." in the part that exists are resolved; a missing tail stays as written.
    fs::path resolved = fs::weakly_canonical(path, ec);
    // The fallback works on the text alone: it collapses ".." without following links.
    if (ec) resolved = path.lexically_normal();
    if (!entry_exists(resolved)) return ConfigNotFound{"❌ Config file not found: " + resolved.string()};
    const std::string name = resolved.filename().string();
    // The name is tested after links are resolved, so a link named config.json that points to
    // other.json is refused, and one named my.json that points to config.json is accepted.
    if (name != "config.json") return ConfigNotFound{"❌ Config file must be named 'config.json' (got: " + name + ")"};
    const fs::path holder = resolved.parent_path();
    // "/srv/app/config/config.json" gives the root "/srv/app"; "/srv/app/config.json", with no
    // config directory, gives "/srv/app" as well.
    const fs::path root = holder.filename() == "config" ? holder.parent_path() : holder;
    return ConfigLocation{resolved, root};
}

ConfigLookup search_from(const fs::path& start) {
    if (auto root = find_project_root_with_config(start))
        return ConfigLocation{*root / "config" / "config.json", *root};
    return ConfigNotFound{std::string("❌ ") + kNotFoundText};
}

}  // namespace

fs::path executable_directory() {
    std::error_code ec;
    // Resolving fully needs the target to exist; if that fails, as when the binary was deleted
    // while running, the raw link text is used.
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) exe = fs::read_symlink("/proc/self/exe", ec);
    return exe.parent_path();
}

std::optional<fs::path> find_project_root_with_config(const fs::path& start_dir) {
    fs::path current = start_dir;
    // The nearest match wins. From /a/b/bin the tests run on /a/b/bin, /a/b, /a and then / three
    // times.
    for (int tested = 0; tested < kConfigSearchDepth; ++tested) {
        if (entry_exists(current / "config" / "config.json")) return current;
        // The root is its own parent, so near it the root is tested again.
        current = current.parent_path();
    }
    return std::nullopt;
}

std::optional<fs::path> find_project_root_with_config() {
    return find_project_root_with_config(executable_directory());
}

ConfigLookup locate_config(const std::optional<std::string>& config_arg, const fs::path& search_start) {
    if (config_arg && !config_arg->empty()) return locate_named(*config_arg);
    return search_from(search_start);
}

ConfigLookup locate_config(const std::optional<std::string>& config_arg) {
    if (config_arg && !config_arg->empty()) return locate_named(*config_arg);
    return search_from(executable_directory());
}

ConfigLocation resolve_config_path(const std::optional<std::string>& config_arg) {
    ConfigLookup lookup = locate_config(config_arg);
    if (auto* found = std::get_if<ConfigLocation>(&lookup)) return *found;
    std::cout << std::get<ConfigNotFound>(lookup).message << std::endl;
    // std::exit does not unwind the stack, so local objects in the callers are not destroyed.
    std::exit(1);
}

}  // namespace veyra::tools
