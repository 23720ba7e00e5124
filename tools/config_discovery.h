#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace veyra::tools {

// Where a tool's configuration lives: the file it opens and the directory holding `config/`.
struct ConfigLocation {
    std::filesystem::path config_path;
    std::filesystem::path project_root;
};

// Why no configuration was found: the whole line the tool prints before it exits with status 1.
struct ConfigNotFound {
    std::string message;
};

using ConfigLookup = std::variant<ConfigLocation, ConfigNotFound>;

// How many directories the upward search tests: the executable's own and its five nearest ancestors.
inline constexpr int kConfigSearchDepth = 6;

// The project root at or above start_dir (at most kConfigSearchDepth directories) that has
// config/config.json; any kind of directory entry counts.
std::optional<std::filesystem::path> find_project_root_with_config(const std::filesystem::path& start_dir);
// The same search from the directory of the running executable, symbolic links resolved.
std::optional<std::filesystem::path> find_project_root_with_config();

// The lookup without side effects: a non-empty config_arg names the file (tilde expanded, made
// absolute against the working directory, links and ".." resolved), anything else runs the search.
ConfigLookup locate_config(const std::optional<std::string>& config_arg);
ConfigLookup locate_config(const std::optional<std::string>& config_arg, const std::filesystem::path& search_start);

// locate_config, or its message on standard output and the process's end with status 1.
ConfigLocation resolve_config_path(const std::optional<std::string>& config_arg);

// The directory that holds the running executable, symbolic links resolved.
std::filesystem::path executable_directory();

}  // namespace veyra::tools
