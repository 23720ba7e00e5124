#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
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

// A number setting with the text the operator wrote (10, 0.5, 2.0), for the lines that show it as written.
struct WrittenNumber {
    double value = 0;
    std::string text;

    static WrittenNumber of(std::int64_t whole) { return {static_cast<double>(whole), std::to_string(whole)}; }
    // The number as written: a whole number stays one.
    Json json() const;
};

// How a source's audit file is read: by its first bytes, or as the storage system was told to write it.
enum class AuditFormat { Auto, Xml, Evtx };

// The entry's `format` ("auto", "xml" or "evtx"; absent or null: auto). Throws ConfigError for any other value.
AuditFormat audit_format_of(const Json& entry);
std::string_view audit_format_name(AuditFormat format);

// Reads one section of the document (or an object inside one) with the default beside each read. A
// value of the wrong kind is never thrown: it is recorded, the default stands, and the reading goes on,
// so one pass names every wrong key. Readers made by `member_section` share the record. null counts
// as absent, except for a flag, where it is off.
class SectionReader {
public:
    // section: the section's value, nullptr when absent. path: its dotted name ("alerting.telegram").
    SectionReader(const Json* section, std::string path);
    // The top-level section `key` of the document.
    static SectionReader of(const Json& document, std::string_view key);

    bool present() const { return object_ != nullptr; }
    const std::string& path() const { return path_; }
    std::string key_path(std::string_view key) const;

    // The member, nullptr when absent or null.
    const Json* member(std::string_view key) const;
    // The members in document order (none when the section is absent or wrong).
    std::vector<std::pair<std::string, const Json*>> members() const;

    bool flag(std::string_view key, bool fallback) const;
    double number(std::string_view key, double fallback) const;
    WrittenNumber written_number(std::string_view key, std::int64_t fallback) const;
    std::int64_t whole_number(std::string_view key, std::int64_t fallback) const;
    std::string text(std::string_view key, std::string_view fallback) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    std::vector<std::string> text_list(std::string_view key, std::vector<std::string> fallback = {}) const;
    // The object member `key` as a reader of its own; a member that is no object is a wrong key.
    SectionReader member_section(std::string_view key) const;

    // Records "'{path}.{key}' must be {expected}, not {kind} {value}"; a secret's value is left out.
    void wrong(std::string_view key, std::string_view expected, const Json& value, bool secret = false) const;
    // Records a problem worded by the caller.
    void problem(std::string text) const;

    const std::vector<std::string>& problems() const { return *problems_; }
    // Throws ConfigError naming every wrong key, when there is one.
    void throw_if_wrong() const;

private:
    SectionReader(const Json* section, std::string path, std::shared_ptr<std::vector<std::string>> problems);

    const Json* object_ = nullptr;
    std::string path_;
    std::shared_ptr<std::vector<std::string>> problems_;
};

// Every problem in one text, as a ConfigError carries it.
std::string problems_text(const std::vector<std::string>& problems);

// A settings section as one load of the document read it: its values (each wrong key at its default)
// and its problems. Each consumer asks for it where the consequence of a wrong key is its own: a
// required component fails start-up, an optional one logs and stays absent.
template <typename T>
class Checked {
public:
    Checked() = default;
    Checked(T value, std::vector<std::string> problems) : value_(std::move(value)), problems_(std::move(problems)) {}

    // Throws ConfigError naming every wrong key of the section.
    const T& get() const {
        if (!problems_.empty()) throw ConfigError(problems_text(problems_));
        return value_;
    }
    // The values as read, a wrong key at its default: for flags, which are never wrong.
    const T& as_read() const { return value_; }
    const std::vector<std::string>& problems() const { return problems_; }

private:
    T value_{};
    std::vector<std::string> problems_;
};

// Reads one section with T::read(SectionReader&) and keeps what was wrong beside it.
template <typename T>
Checked<T> read_checked(const SectionReader& reader) {
    T value = T::read(reader);
    return Checked<T>(std::move(value), reader.problems());
}

// Reads one section with T::read and throws ConfigError naming every wrong key: for tools and tests
// that hold one section.
template <typename T>
T read_section(const Json* section, std::string path) {
    const SectionReader reader(section, std::move(path));
    T value = T::read(reader);
    reader.throw_if_wrong();
    return value;
}

}  // namespace veyra
