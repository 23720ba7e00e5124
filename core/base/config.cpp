/*
 * Loads a JSON document from disk and reads typed settings out of it. A SectionReader looks up
 * keys in one object and answers with the caller's fallback when a value is missing or of the
 * wrong kind. Wrong kinds are also noted in a problem list shared with the readers of nested
 * sections, so the caller reads everything first and then calls throw_if_wrong to get all the
 * problems in one ConfigError. Loading, parsing and the audit format lookup throw at once instead.
 */
#include "core/base/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veyra {
ConfigDocument ConfigDocument::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ConfigError(fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), path.string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ConfigError(fmt::format("cannot read '{}'", path.string()));
    ConfigDocument doc = from_text(text.str(), path);
    // If the file can no longer be examined, 0 is stored, so changed_on_disk reports a change once
    // a file with any other time is there.
    doc.modified_time_ = file_modified_time(path).value_or(0);
    return doc;
}

ConfigDocument ConfigDocument::from_text(std::string_view text, std::filesystem::path path) {
    ConfigDocument doc;
    doc.path_ = std::move(path);
    try {
        doc.json_ = Json::parse(text);
    } catch (const Json::exception& e) {
        // The parser quotes the token it stopped in; inside a string that is the password or token itself.
        // A number too large for a double is refused the same way, without its text.
        std::string message = e.what();
        // Erasing runs to the end of the message, so whatever follows the token goes too: "number
        // overflow parsing '1e999'" keeps only "number overflow".
        if (auto echo = message.find("; last read: "); echo != std::string::npos) message.erase(echo);
        if (auto echo = message.find(" parsing '"); echo != std::string::npos) message.erase(echo);
        throw ConfigError(message);
    }
    return doc;
}

bool ConfigDocument::changed_on_disk() const {
    const auto now = file_modified_time(path_);
    // A file that cannot be examined counts as unchanged. Comparing for inequality also catches a
    // file replaced by one with an older time.
    return now && *now != modified_time_;
}

std::optional<double> file_modified_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Joins seconds and nanoseconds: 5 s and 500000000 ns give 5.5.
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Zero, null, false and empty texts, arrays or objects are false. Content is not interpreted, so
// the text "false" is true.
bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

// The pointer refers into the given object, so it is usable only while that object lives and is
// not changed. A JSON null is still returned as a found member.
const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Parsing the kept text again restores the number's kind: "5" becomes an integer and "5.0" a
// float.
Json WrittenNumber::json() const { return Json::parse(text); }

std::string problems_text(const std::vector<std::string>& problems) { return fmt::format("{}", fmt::join(problems, "; ")); }

SectionReader::SectionReader(const Json* section, std::string path)
    : SectionReader(section, std::move(path), std::make_shared<std::vector<std::string>>()) {}

SectionReader::SectionReader(const Json* section, std::string path, std::shared_ptr<std::vector<std::string>> problems)
    : object_(section && !section->is_null() ? section : nullptr),
      path_(std::move(path)),
      problems_(std::move(problems)) {
    // The wrong kind is noted once here; dropping the object then makes later lookups behave as if
    // the section were absent, instead of adding a problem per key.
    if (object_ != nullptr && !object_->is_object()) {
        problems_->push_back(fmt::format("'{}' must be an object, not {}", path_, object_->type_name()));
        object_ = nullptr;
    }
}

SectionReader SectionReader::of(const Json& document, std::string_view key) {
    return SectionReader(find_member(document, key), std::string(key));
}

std::string SectionReader::key_path(std::string_view key) const { return fmt::format("{}.{}", path_, key); }

// Treats an explicit null like a missing key; flag and members look at the object themselves
// because they need the difference.
const Json* SectionReader::member(std::string_view key) const {
    const Json* value = object_ ? find_member(*object_, key) : nullptr;
    return value && !value->is_null() ? value : nullptr;
}

std::vector<std::pair<std::string, const Json*>> SectionReader::members() const {
    std::vector<std::pair<std::string, const Json*>> out;
    if (object_ != nullptr)
        for (const auto& [key, value] : object_->items()) out.emplace_back(key, &value);
    return out;
}

// Builds, for example, 'a.b' must be a number, not string "x". With secret set, only the kind is
// shown.
void SectionReader::wrong(std::string_view key, std::string_view expected, const Json& value, bool secret) const {
    std::string text = fmt::format("'{}' must be {}, not {}", key_path(key), expected, value.type_name());
    // An object may hold anything, a password included; the kind names the fault well enough.
    if (!secret && !value.is_object()) {
        text += ' ';
        // The replace handler keeps dump from throwing on invalid UTF-8 while a problem is being
        // reported.
        text += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    problems_->push_back(std::move(text));
}

void SectionReader::problem(std::string text) const { problems_->push_back(std::move(text)); }

// Covers the problems of every reader sharing the list, so one call after all the reads is enough.
void SectionReader::throw_if_wrong() const {
    if (!problems_->empty()) throw ConfigError(problems_text(*problems_));
}

bool SectionReader::flag(std::string_view key, bool fallback) const {
    const Json* value = member(key);
    // An explicit null means false, while a missing key or section gives the fallback.
    if (value == nullptr) return object_ && find_member(*object_, key) ? false : fallback;
    return is_truthy(*value);
}

double SectionReader::number(std::string_view key, double fallback) const {
    const Json* value = member(key);
    if (value == nullptr) return fallback;
    if (value->is_number()) return value->get<double>();
    wrong(key, "a number", *value);
    return fallback;
}

WrittenNumber SectionReader::written_number(std::string_view key, std::int64_t fallback) const {
    const Json* value = member(key);
    if (value == nullptr) return WrittenNumber::of(fallback);
    // Keeps the number's JSON text beside its double, so 5 and 5.0 stay distinguishable.
    if (value->is_number()) return {value->get<double>(), value->dump()};
    wrong(key, "a number", *value);
    return WrittenNumber::of(fallback);
}

std::int64_t SectionReader::whole_number(std::string_view key, std::int64_t fallback) const {
    const Json* value = member(key);
    if (value == nullptr) return fallback;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // The cast drops the fraction, so 2.9 gives 2 and -2.9 gives -2. The limit lies just under
        // 2^63, about 9.22e18, beyond which the cast would be undefined; larger floats are noted
        // as wrong.
        if (std::isfinite(number) && std::fabs(number) < 9e18) return static_cast<std::int64_t>(number);
    }
    wrong(key, "a whole number", *value);
    return fallback;
}

std::string SectionReader::text(std::string_view key, std::string_view fallback) const {
    return optional_text(key).value_or(std::string(fallback));
}

std::optional<std::string> SectionReader::optional_text(std::string_view key) const {
    const Json* value = member(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    wrong(key, "a text", *value);
    return std::nullopt;
}

std::vector<std::string> SectionReader::text_list(std::string_view key, std::vector<std::string> fallback) const {
    const Json* value = member(key);
    if (value == nullptr) return fallback;
    std::vector<std::string> out;
    if (value->is_array()) {
        for (const auto& element : *value) {
            if (!element.is_string()) {
                wrong(key, "a list of texts", element);
                // One element of another kind discards the whole list, and only the first such
                // element is reported. An empty array is a valid value and does not bring in the
                // fallback.
                return fallback;
            }
            out.push_back(element.get<std::string>());
        }
        return out;
    }
    wrong(key, "a list of texts", *value);
    return fallback;
}

// Passing the problem list on lets a parent report its nested sections' mistakes, under paths such
// as 'a.b'. A missing member gives a reader that answers with fallbacks.
SectionReader SectionReader::member_section(std::string_view key) const {
    return SectionReader(member(key), key_path(key), problems_);
}

// A missing or null format means Auto. Names must match exactly, so "XML" throws.
AuditFormat audit_format_of(const Json& entry) {
    const Json* value = find_member(entry, "format");
    if (value == nullptr || value->is_null()) return AuditFormat::Auto;
    if (value->is_string()) {
        for (const AuditFormat format : {AuditFormat::Auto, AuditFormat::Xml, AuditFormat::Evtx})
            if (value->get<std::string>() == audit_format_name(format)) return format;
    }
    throw ConfigError(fmt::format("'audit_sources[].format' must be \"auto\", \"xml\" or \"evtx\", not {}",
                                  value->dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// These spellings are also what audit_format_of compares against, so changing one changes the
// accepted configuration.
std::string_view audit_format_name(AuditFormat format) {
    switch (format) {
        case AuditFormat::Xml:
            return "xml";
        case AuditFormat::Evtx:
            return "evtx";
        case AuditFormat::Auto:
            break;
    }
    return "auto";
}

}  // namespace veyra
