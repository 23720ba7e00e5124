/*
 * Keeps the texts of an audit event in one buffer and describes each by a slice, an offset and a
 * size, so reading a column gives a view and not a copy. assign_texts builds buffer and slices
 * anew, and set_text later changes a single column by pointing into the buffer or appending to it.
 * Either may move or replace the bytes, so a view taken earlier must not be used afterwards. value
 * and to_record hand out owned copies, and equality compares what the columns hold.
 */
#include "core/store/audit_event.h"

#include <functional>
#include <stdexcept>

namespace veyra {
namespace {

// Whether `part` lies within `whole` (comparing addresses of possibly unrelated arrays, hence std::less).
bool lies_within(std::string_view part, std::string_view whole) {
    const std::less<const char*> before;
    return !before(part.data(), whole.data()) && !before(whole.data() + whole.size(), part.data() + part.size());
}

// The limit itself is refused because 0xFFFFFFFF as a slice size means an absent text; the largest
// size accepted is 0xFFFFFFFE.
std::uint32_t checked_size(std::size_t size) {
    if (size >= 0xFFFFFFFFu) throw std::length_error("an audit event's texts exceed 4 GB");
    return static_cast<std::uint32_t>(size);
}

}  // namespace

std::optional<AuditColumn> audit_column_named(std::string_view name) {
    for (std::size_t i = 0; i < kAuditColumnCount; ++i)
        if (kAuditEventColumns[i] == name) return static_cast<AuditColumn>(i);
    return std::nullopt;
}

void AuditEvent::set_text(AuditColumn column, std::optional<std::string_view> value) {
    Slice& slice = slices_[static_cast<std::size_t>(column)];
    // Only the slice is reset: the bytes stay in the buffer, since another column's slice may
    // cover them.
    if (!value) {
        slice = Slice{};
        return;
    }
    // With "C:/a/b.txt" in the buffer, a view of its "b.txt" becomes offset 5, size 5. An empty
    // value goes on to the append and ends as a present text of size 0, not as null.
    if (!buffer_.empty() && !value->empty() && lies_within(*value, buffer_)) {
        slice = Slice{static_cast<std::uint32_t>(value->data() - buffer_.data()), checked_size(value->size())};
        return;
    }
    const std::uint32_t offset = checked_size(buffer_.size());
    // Checked before the append, so a refusal leaves the event as it was, and the size cast below
    // cannot lose bits.
    checked_size(buffer_.size() + value->size());
    buffer_.append(*value);
    slice = Slice{offset, static_cast<std::uint32_t>(value->size())};
}

void AuditEvent::assign_texts(const Texts& texts) {
    // A text that lies inside the object name given (the file path, the new path of a rename) shares
    // its bytes instead of being stored again.
    const std::optional<std::string_view>& object = texts[static_cast<std::size_t>(AuditColumn::object_name)];
    const auto shares_object = [&](std::size_t c) {
        // Sharing goes by address, not by content: an equal text held elsewhere is stored again.
        // Callers must first check that texts[c] is present, as it is dereferenced here.
        return c != static_cast<std::size_t>(AuditColumn::object_name) && object && !texts[c]->empty() &&
               lies_within(*texts[c], *object);
    };
    std::size_t total = 0;
    for (std::size_t c = 0; c < kAuditColumnCount; ++c)
        if (texts[c] && is_text_column(static_cast<AuditColumn>(c)) && !shares_object(c)) total += texts[c]->size();
    checked_size(total);
    // Built aside because the given texts may be views into buffer_, which must stay intact until
    // the last one is copied.
    std::string buffer;
    buffer.reserve(total);
    std::array<Slice, kAuditColumnCount> slices{};
    // The object name goes first, so the texts that share it sit at their offset within it.
    if (object) {
        buffer.append(*object);
        slices[static_cast<std::size_t>(AuditColumn::object_name)] =
            Slice{0, static_cast<std::uint32_t>(object->size())};
    }
    for (std::size_t c = 0; c < kAuditColumnCount; ++c) {
        if (!texts[c] || !is_text_column(static_cast<AuditColumn>(c)) ||
            c == static_cast<std::size_t>(AuditColumn::object_name))
            continue;
        if (shares_object(c)) {
            // For the object "D:/x/a.doc", a view of its "doc" gets offset 7, size 3.
            const auto within = static_cast<std::uint32_t>(texts[c]->data() - object->data());
            slices[c] = Slice{within, static_cast<std::uint32_t>(texts[c]->size())};
            continue;
        }
        slices[c] = Slice{static_cast<std::uint32_t>(buffer.size()), static_cast<std::uint32_t>(texts[c]->size())};
        buffer.append(*texts[c]);
    }
    buffer_ = std::move(buffer);
    slices_ = slices;
}

Value AuditEvent::value(AuditColumn column) const {
    const auto number = [](const std::optional<std::int64_t>& n) { return n ? Value(*n) : Value(); };
    switch (column) {
        case AuditColumn::time_created:
            return time_created;
        case AuditColumn::event_id:
            return number(event_id);
        case AuditColumn::user_port:
            return number(user_port);
        case AuditColumn::file_size:
            return number(file_size);
        case AuditColumn::raw_event_data:
            if (const auto raw = raw_event_data()) return JsonText{std::string(*raw)};
            return Value();
        default:
            if (const auto value = text(column)) return std::string(*value);
            return Value();
    }
}

Record AuditEvent::to_record() const {
    Record record;
    record.reserve(kAuditColumnCount);
    for (std::size_t c = 0; c < kAuditColumnCount; ++c) {
        const auto column = static_cast<AuditColumn>(c);
        // Other absent columns are still appended as nulls.
        if (column == AuditColumn::ransomware_pattern && !ransomware_pattern()) continue;
        record.append(std::string(kAuditEventColumns[c]), value(column));
    }
    return record;
}

bool operator==(const AuditEvent& a, const AuditEvent& b) {
    // Zones count too: the stored value keeps the zone the log wrote.
    if (a.time_created.offset_seconds != b.time_created.offset_seconds) return false;
    for (std::size_t c = 0; c < kAuditColumnCount; ++c) {
        const auto column = static_cast<AuditColumn>(c);
        // Texts are compared as views, sparing the strings value() would build; a null differs
        // from an empty text.
        if (is_text_column(column) ? a.text(column) != b.text(column) : a.value(column) != b.value(column))
            return false;
    }
    return true;
}

}  // namespace veyra
