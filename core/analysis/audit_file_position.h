#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/analysis/audit_xml_reader.h"
#include "core/store/read_position.h"

namespace veyra {

// How many bytes before a position its tail digest covers (never reaching into the prolog).
inline constexpr std::uint64_t kTailDigestBytes = 4096;

// The stored name of an event form ("windows", "ontap", "plain", "netapp_field") and back.
std::string_view event_form_name(EventForm form);
std::optional<EventForm> event_form_named(std::string_view name);

// What a stat of an open file tells of it.
struct FileFacts {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_nanoseconds = 0;
    bool regular = false;
};
std::optional<FileFacts> file_facts(int fd);
std::optional<FileFacts> file_facts(const std::filesystem::path& path);

// The SHA-256 of the file's bytes [begin, end); nothing when they cannot all be read.
std::optional<std::string> range_digest(int fd, std::uint64_t begin, std::uint64_t end);
// The digests a position keeps, taken from the file.
std::optional<std::string> prolog_digest(int fd, std::uint64_t prolog_length);
std::optional<std::string> tail_digest(int fd, std::uint64_t prolog_length, std::uint64_t offset);

// True when the open file holds the bytes the position was taken after: it is at least as long as the
// offset and both digests match. Its identity plays no part, so a file replaced by a copy continues.
bool continues_position(int fd, const ReadPosition& position);

// True when nothing but white space and end tags follows the offset: no event can begin there, so the
// file need not be parsed.
bool nothing_past(int fd, std::uint64_t offset, std::uint64_t size);

// The offset of the first start tag of an Event element at or after `from` and before `to`: with the
// qualified name tag when one is known, else "Event" with any prefix.
std::optional<std::uint64_t> find_event_start(int fd, std::uint64_t from, std::uint64_t to, std::string_view tag);
// The last such start tag in [from, to).
std::optional<std::uint64_t> find_last_event_start(int fd, std::uint64_t from, std::uint64_t to,
                                                   std::string_view tag);

// The file beside the position's path (in the folder of `path`, which is left out) that continues the
// position: the one with the stored identity, else one changed since the position was taken whose
// prolog and bytes before the offset match. Nothing when none does.
std::optional<std::filesystem::path> find_rotated_file(const std::filesystem::path& path,
                                                       const ReadPosition& position);

}  // namespace veyra
