#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_text.h"

namespace veyra {

// A configuration problem the operator must mend; what() is readable as it stands.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The loaded configuration document with the file's modification time at load.
// The analysis cannot see that the JSON library's moves do not throw.
class ConfigDocument {  // NOLINT(bugprone-exception-escape)
public:
    // Reads and parses the file; throws ConfigError with the system's or the parser's text.
    static ConfigDocument load(const std::filesystem::path& path);
    // For tests and tools that hold the text already.
    static ConfigDocument from_text(std::string_view text, std::filesystem::path path = {});

    const std::filesystem::path& path() const { return path_; }
    const Json& json() const { return json_; }
    // Seconds since the epoch, sub-second part included.
    double modified_time() const { return modified_time_; }

    // True when the file's modification time now differs from the one recorded at load, in either
    // direction; a file that cannot be examined counts as unchanged.
    bool changed_on_disk() const;

private:
    std::filesystem::path path_;
    Json json_;
    double modified_time_ = 0;
};

// The modification time of a file in seconds with its fraction, or nothing when it cannot be examined.
std::optional<double> file_modified_time(const std::filesystem::path& path);

// false, null, 0, 0.0, "", [] and {} are off; every other value is on (the text "false" too).
bool is_truthy(const Json& value);

// The member `key` of an object, or nullptr when value is no object or lacks it.
const Json* find_member(const Json& object, std::string_view key);

// The section `key` of the document, or an empty object when absent or null.
const Json& section(const Json& document, std::string_view key);

// Typed reads with the default beside the read. A present value of the wrong kind throws ConfigError.
bool get_flag(const Json& object, std::string_view key, bool fallback);
double get_number(const Json& object, std::string_view key, double fallback);
std::int64_t get_integer(const Json& object, std::string_view key, std::int64_t fallback);
std::string get_text(const Json& object, std::string_view key, std::string_view fallback);
std::vector<std::string> get_text_list(const Json& object, std::string_view key);

// One entry of audit_sources.
struct MountSettings {
    std::optional<std::string> source;
    std::optional<std::string> target;
    std::string type = "nfs";
};

// How a source's audit file is read: by its first bytes, or as the storage system was told to write it.
enum class AuditFormat { Auto, Xml, Evtx };

// The entry's `format` ("auto", "xml" or "evtx"; absent or null: auto). Throws ConfigError for any other value.
AuditFormat audit_format_of(const Json& entry);
std::string_view audit_format_name(AuditFormat format);

struct AuditSource {
    std::optional<std::string> name;
    bool enabled = true;
    std::string audit_file;
    AuditFormat format = AuditFormat::Auto;
    std::optional<MountSettings> mount;
    std::string type = "unknown";
};

AuditSource parse_audit_source(const Json& entry);
std::vector<AuditSource> audit_sources(const Json& document);

}  // namespace veyra
