#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/time_text.h"

namespace veyra {

// A text that is already JSON; bound to the database as JSON, not as a plain text.
struct JsonText {
    std::string text;
    friend bool operator==(const JsonText&, const JsonText&) = default;
};

// A list of texts whose elements may be null (affected_users of an event without a user).
using TextArray = std::vector<std::optional<std::string>>;

// One typed value of a record field or a result column; monostate is SQL null.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, TimestampTz, LocalDateTime,
                           TextArray, JsonText>;

inline bool is_null(const Value& value) { return std::holds_alternative<std::monostate>(value); }

// A string-keyed record that keeps its fields in insertion order: an AuditEvent, a ThreatRecord,
// a result row. Field counts are small (about 30), so lookups scan.
class Record {
public:
    using Field = std::pair<std::string, Value>;

    Record() = default;
    Record(std::initializer_list<Field> fields) : fields_(fields) {}

    const Value* find(std::string_view name) const {
        for (const auto& field : fields_)
            if (field.first == name) return &field.second;
        return nullptr;
    }
    Value* find(std::string_view name) {
        for (auto& field : fields_)
            if (field.first == name) return &field.second;
        return nullptr;
    }
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    // Sets the field, appending it when new so the first insertion fixes its place.
    void set(std::string_view name, Value value) {
        if (Value* existing = find(name)) *existing = std::move(value);
        else fields_.emplace_back(std::string(name), std::move(value));
    }

    // Adds a field known to be new, without the look-up of set(): for building records field by field.
    void append(std::string name, Value value) { fields_.emplace_back(std::move(name), std::move(value)); }
    void reserve(std::size_t count) { fields_.reserve(count); }

    // The value, or null when the field is absent.
    const Value& get(std::string_view name) const {
        static const Value null_value;
        const Value* value = find(name);
        return value ? *value : null_value;
    }

    template <typename T>
    const T* get_if(std::string_view name) const {
        const Value* value = find(name);
        return value ? std::get_if<T>(value) : nullptr;
    }

    std::optional<std::string> text(std::string_view name) const {
        const auto* value = get_if<std::string>(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    }

    const std::vector<Field>& fields() const { return fields_; }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

    friend bool operator==(const Record&, const Record&) = default;

private:
    std::vector<Field> fields_;
};

}  // namespace veyra
