/*
 * Recognises a file that was read before and finds the places in it where events begin, so that a
 * read can go on from a stored position. Digests of the prolog and of the bytes just before the
 * offset are compared with those the position keeps, and find_rotated_file puts the other files of
 * a folder to the same test. The start tag searches scan raw bytes in chunks and parse no XML.
 * File bytes are read with pread, so a descriptor shared with a parser keeps its own file offset.
 */
#include "core/analysis/audit_file_position.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "core/base/digest.h"
#include "core/base/owned_fd.h"

namespace veyra {
namespace {

// These names are kept in stored positions, so changing one makes event_form_named return nothing
// for the positions already stored under it.
constexpr std::array<std::pair<EventForm, std::string_view>, kEventFormCount> kFormNames{{
    {EventForm::Windows, "windows"},
    {EventForm::Ontap, "ontap"},
    {EventForm::Plain, "plain"},
    {EventForm::NetAppField, "netapp_field"},
}};

// Reads [begin, end) whole, or nothing.
std::optional<std::string> read_range(int fd, std::uint64_t begin, std::uint64_t end) {
    // An empty or reversed range gives an empty string, which counts as a successful read of no
    // bytes.
    std::string out(end > begin ? end - begin : 0, '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(begin + done));
        if (n < 0 && errno == EINTR) continue;
        // End of file (0) fails like an error does, because a digest over fewer bytes than asked
        // would describe another range.
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// Reads up to size bytes at `at`, fewer at the end of the file.
std::string read_some(int fd, std::uint64_t at, std::size_t size) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        // Here an error ends the read like the end of the file; the caller gets the bytes read so
        // far.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

bool is_name_char(char c) {
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters and are taken as part of a name
    // without decoding them.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// Whether a start tag of the event element begins at text[i] (a '<'); false also when the text ends
// before that can be told.
bool event_start_at(std::string_view text, std::size_t i, std::string_view tag) {
    // For "</Event>" or "<!--" no name character follows the '<', so the name is empty or the next
    // character is refused, and neither counts as a start.
    std::size_t j = i + 1;
    while (j < text.size() && is_name_char(text[j])) ++j;
    if (j >= text.size()) return false;
    const char after = text[j];
    if (after != '>' && after != '/' && after != ' ' && after != '\t' && after != '\r' && after != '\n') return false;
    const std::string_view name = text.substr(i + 1, j - i - 1);
    if (!tag.empty()) return name == tag;
    // The size test wants at least one character of prefix: "evt:Event" matches, ":Event" does
    // not, and "EventData" fails both comparisons.
    return name == "Event" || (name.size() > 6 && name.ends_with(":Event"));
}

// Calls found(offset) for each event start tag in [from, to) in order until it returns false.
template <typename F>
void scan_event_starts(int fd, std::uint64_t from, std::uint64_t to, std::string_view tag, F&& found) {
    constexpr std::size_t kChunk = std::size_t{64} * 1024;
    constexpr std::size_t kOverlap = 256;  // a start tag's name cut by the chunk's end is met again
    for (std::uint64_t at = from; at < to; at += kChunk) {
        const std::string chunk = read_some(fd, at, kChunk + kOverlap);
        // A '<' in the overlap is left to the next chunk, which begins with it, so no start is
        // reported twice. Near the end of the range `to` sets the limit instead: with 100 bytes
        // left, only a '<' among the first 100 counts, though its name may run past them.
        const auto starts = static_cast<std::size_t>(std::min<std::uint64_t>(std::min(kChunk, chunk.size()), to - at));
        for (std::size_t i = chunk.find('<'); i != std::string::npos && i < starts; i = chunk.find('<', i + 1))
            if (event_start_at(chunk, i, tag) && !found(at + i)) return;
        if (chunk.size() <= kChunk) return;  // the end of the file
    }
}

}  // namespace

std::string_view event_form_name(EventForm form) {
    for (const auto& [f, name] : kFormNames)
        if (f == form) return name;
    return "plain";
}

std::optional<EventForm> event_form_named(std::string_view name) {
    // An unknown name gives nothing rather than a default form, so the reader then chooses the
    // form from the events it meets.
    for (const auto& [form, n] : kFormNames)
        if (n == name) return form;
    return std::nullopt;
}

std::optional<FileFacts> file_facts(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    FileFacts facts;
    facts.device = static_cast<std::uint64_t>(status.st_dev);
    facts.inode = static_cast<std::uint64_t>(status.st_ino);
    facts.size = static_cast<std::uint64_t>(status.st_size);
    // Whole nanoseconds in one integer, 1 s and 500 ns being 1000000500. find_rotated_file
    // computes its candidates' times the same way, and the two must stay comparable.
    facts.modified_nanoseconds =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    facts.regular = S_ISREG(status.st_mode);
    return facts;
}

std::optional<FileFacts> file_facts(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. Such files are told apart
    // afterwards by `regular`.
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    return file_facts(fd.get());
}

std::optional<std::string> range_digest(int fd, std::uint64_t begin, std::uint64_t end) {
    const auto bytes = read_range(fd, begin, end);
    if (!bytes) return std::nullopt;
    return sha256_hex(*bytes);
}

std::optional<std::string> prolog_digest(int fd, std::uint64_t prolog_length) {
    return range_digest(fd, 0, prolog_length);
}

std::optional<std::string> tail_digest(int fd, std::uint64_t prolog_length, std::uint64_t offset) {
    // With a prolog of 100 bytes, offset 5000 digests [904, 5000), while offset 2000 digests [100,
    // 2000) because the prolog bounds it. The min below turns an offset inside the prolog into an
    // empty range.
    const std::uint64_t begin = std::max(prolog_length, offset > kTailDigestBytes ? offset - kTailDigestBytes : 0);
    return range_digest(fd, std::min(begin, offset), offset);
}

bool continues_position(int fd, const ReadPosition& position) {
    // The cheap checks come first, and they also ensure that both digest ranges lie inside the
    // file as it was at the stat. A digest that cannot be read compares unequal to the stored one,
    // so the position is refused.
    const auto facts = file_facts(fd);
    if (!facts || !facts->regular || facts->size < position.offset || position.offset < position.prolog_length)
        return false;
    return prolog_digest(fd, position.prolog_length) == position.prolog_digest &&
           tail_digest(fd, position.prolog_length, position.offset) == position.tail_digest;
}

bool nothing_past(int fd, std::uint64_t offset, std::uint64_t size) {
    constexpr std::uint64_t kLargestTrailer = 4096;
    if (size < offset) return false;
    // More than 4096 bytes past the offset is not examined here; the answer false just means that
    // the file gets parsed.
    if (size - offset > kLargestTrailer) return false;
    const std::string trailer = read_some(fd, offset, static_cast<std::size_t>(size - offset));
    bool in_end_tag = false;
    for (std::size_t i = 0; i < trailer.size(); ++i) {
        const char c = trailer[i];
        if (in_end_tag) {
            if (c == '>') in_end_tag = false;
        } else if (c == '<') {
            // Only "</" may follow: a start tag, a comment or a lone '<' at the end could lead to
            // an event.
            if (i + 1 >= trailer.size() || trailer[i + 1] != '/') return false;
            in_end_tag = true;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return false;
        }
    }
    // An end tag cut short may still be followed by more: read it next time.
    return !in_end_tag;
}

std::optional<std::uint64_t> find_event_start(int fd, std::uint64_t from, std::uint64_t to, std::string_view tag) {
    std::optional<std::uint64_t> first;
    scan_event_starts(fd, from, to, tag, [&](std::uint64_t offset) {
        first = offset;
        // False stops the scan at the first match; find_last_event_start returns true to run
        // through the whole range.
        return false;
    });
    return first;
}

std::optional<std::uint64_t> find_last_event_start(int fd, std::uint64_t from, std::uint64_t to,
                                                   std::string_view tag) {
    std::optional<std::uint64_t> last;
    scan_event_starts(fd, from, to, tag, [&](std::uint64_t offset) {
        last = offset;
        return true;
    });
    return last;
}

std::optional<std::filesystem::path> find_rotated_file(const std::filesystem::path& path,
                                                       const ReadPosition& position) {
    std::error_code error;
    // A bare file name has no parent path, and its neighbours are then those of the current
    // directory.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::optional<std::filesystem::path> same_content;
    // The error_code forms do not throw: a folder that cannot be opened or read further ends the
    // loop with what was found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path& candidate = it->path();
        if (candidate.filename() == path.filename()) continue;
        struct stat status {};
        // The type is checked by stat before the open, which keeps devices and pipes from being
        // opened.
        if (::stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const bool same_identity = static_cast<std::uint64_t>(status.st_dev) == position.device &&
                                   static_cast<std::uint64_t>(status.st_ino) == position.inode;
        const std::int64_t modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                                      static_cast<std::int64_t>(status.st_mtim.tv_nsec);
        // Older rotated files are passed over without being opened.
        if (!same_identity && (same_content || modified < position.modified_nanoseconds)) continue;
        const OwnedFd fd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd.valid() || !continues_position(fd.get(), position)) continue;
        // A stored identity with matching content settles the search at once. A match by content
        // alone is remembered while the loop goes on, since the file with the stored identity may
        // come later in the listing.
        if (same_identity) return candidate;
        same_content = candidate;
    }
    return same_content;
}

}  // namespace veyra
