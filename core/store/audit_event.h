#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/record.h"
#include "core/base/time_text.h"

namespace veyra {

// The events of one file travel to the store in groups of at most this many.
inline constexpr std::size_t kDefaultBatchSize = 500;

// The columns of audit_events that an event fills, in the table's order.
enum class AuditColumn : std::uint8_t {
    unique_id,
    time_created,
    event_id,
    event_name,
    source_system,
    source_type,
    result,
    computer_name,
    computer_uuid,
    channel,
    provider_name,
    provider_guid,
    event_version,
    event_level,
    username,
    user_sid,
    domain_name,
    user_ip,
    user_port,
    object_type,
    object_name,
    file_path,
    file_extension,
    action_type,
    access_mask,
    desired_access,
    old_path,
    new_path,
    file_size,
    security_descriptor,
    handle_id,
    raw_event_data,
    ransomware_pattern,  // only classification sets it
};

inline constexpr std::size_t kAuditColumnCount = 33;

// Their names, in the same order.
inline constexpr std::array<std::string_view, kAuditColumnCount> kAuditEventColumns = {
    "unique_id",     "time_created",   "event_id",          "event_name", "source_system",  "source_type",
    "result",        "computer_name",  "computer_uuid",     "channel",    "provider_name",  "provider_guid",
    "event_version", "event_level",    "username",          "user_sid",   "domain_name",    "user_ip",
    "user_port",     "object_type",    "object_name",       "file_path",  "file_extension", "action_type",
    "access_mask",   "desired_access", "old_path",          "new_path",   "file_size",      "security_descriptor",
    "handle_id",     "raw_event_data", "ransomware_pattern"};

constexpr std::string_view column_name(AuditColumn column) {
    return kAuditEventColumns[static_cast<std::size_t>(column)];
}
std::optional<AuditColumn> audit_column_named(std::string_view name);
// Every column but time_created, event_id, user_port and file_size holds text (raw_event_data as JSON text).
constexpr bool is_text_column(AuditColumn column) {
    return column != AuditColumn::time_created && column != AuditColumn::event_id && column != AuditColumn::user_port &&
           column != AuditColumn::file_size;
}

// One audit event, typed. The texts share one buffer, so an event costs one allocation and no field
// names; an absent text is null.
class AuditEvent {
public:
    // One optional text per column, indexed by AuditColumn; the entries of other columns are ignored.
    using Texts = std::array<std::optional<std::string_view>, kAuditColumnCount>;

    TimestampTz time_created{};
    std::optional<std::int64_t> event_id;
    std::optional<std::int64_t> user_port;
    std::optional<std::int64_t> file_size;

    AuditEvent() = default;

    std::optional<std::string_view> text(AuditColumn column) const {
        const Slice& slice = slices_[static_cast<std::size_t>(column)];
        if (slice.size == kNull) return std::nullopt;
        return std::string_view(buffer_.data() + slice.offset, slice.size);
    }
    // A view that lies inside this event's own buffer is kept without copying.
    void set_text(AuditColumn column, std::optional<std::string_view> value);
    // Replaces every text at once; the buffer then holds exactly these texts, each stored once.
    void assign_texts(const Texts& texts);

    std::optional<std::string_view> unique_id() const { return text(AuditColumn::unique_id); }
    std::optional<std::string_view> event_name() const { return text(AuditColumn::event_name); }
    std::optional<std::string_view> source_system() const { return text(AuditColumn::source_system); }
    std::optional<std::string_view> source_type() const { return text(AuditColumn::source_type); }
    std::optional<std::string_view> result() const { return text(AuditColumn::result); }
    std::optional<std::string_view> computer_name() const { return text(AuditColumn::computer_name); }
    std::optional<std::string_view> computer_uuid() const { return text(AuditColumn::computer_uuid); }
    std::optional<std::string_view> channel() const { return text(AuditColumn::channel); }
    std::optional<std::string_view> provider_name() const { return text(AuditColumn::provider_name); }
    std::optional<std::string_view> provider_guid() const { return text(AuditColumn::provider_guid); }
    std::optional<std::string_view> event_version() const { return text(AuditColumn::event_version); }
    std::optional<std::string_view> event_level() const { return text(AuditColumn::event_level); }
    std::optional<std::string_view> username() const { return text(AuditColumn::username); }
    std::optional<std::string_view> user_sid() const { return text(AuditColumn::user_sid); }
    std::optional<std::string_view> domain_name() const { return text(AuditColumn::domain_name); }
    std::optional<std::string_view> user_ip() const { return text(AuditColumn::user_ip); }
    std::optional<std::string_view> object_type() const { return text(AuditColumn::object_type); }
    std::optional<std::string_view> object_name() const { return text(AuditColumn::object_name); }
    std::optional<std::string_view> file_path() const { return text(AuditColumn::file_path); }
    std::optional<std::string_view> file_extension() const { return text(AuditColumn::file_extension); }
    std::optional<std::string_view> action_type() const { return text(AuditColumn::action_type); }
    std::optional<std::string_view> access_mask() const { return text(AuditColumn::access_mask); }
    std::optional<std::string_view> desired_access() const { return text(AuditColumn::desired_access); }
    std::optional<std::string_view> old_path() const { return text(AuditColumn::old_path); }
    std::optional<std::string_view> new_path() const { return text(AuditColumn::new_path); }
    std::optional<std::string_view> security_descriptor() const { return text(AuditColumn::security_descriptor); }
    std::optional<std::string_view> handle_id() const { return text(AuditColumn::handle_id); }
    // The stored JSON text.
    std::optional<std::string_view> raw_event_data() const { return text(AuditColumn::raw_event_data); }
    std::optional<std::string_view> ransomware_pattern() const { return text(AuditColumn::ransomware_pattern); }

    // Field access by name, for the generic batch insert and tests: the column's value with its type
    // (raw_event_data as JsonText).
    Value value(AuditColumn column) const;
    // The reader's columns in table order, and ransomware_pattern once classification has set it.
    Record to_record() const;

    // Equal when every column holds the same value, however the texts are laid out.
    friend bool operator==(const AuditEvent& a, const AuditEvent& b);

private:
    static constexpr std::uint32_t kNull = 0xFFFFFFFFu;
    struct Slice {
        std::uint32_t offset = 0;
        std::uint32_t size = kNull;
    };

    std::string buffer_;
    std::array<Slice, kAuditColumnCount> slices_{};
};

}  // namespace veyra
