#include "core/analysis/audit_evtx_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/audit_xml_reader.h"
#include "core/base/crc32.h"
#include "core/base/logging.h"
#include "core/base/owned_fd.h"

// The library's header pulls in its optional block-I/O interface when that was enabled at its build,
// and Debian ships no headers for it; only the path-based calls are used here.
#include <libevtx/features.h>
#undef LIBEVTX_HAVE_BFIO
#include <libevtx.h>

namespace veyra {
namespace {

constexpr std::size_t kFileHeaderBlockSize = 4096;
constexpr std::size_t kChunkSize = 65536;
constexpr std::size_t kChunkHeaderSize = 512;  // the header proper, then its string and template tables
constexpr std::string_view kChunkSignature{"ElfChnk\0", 8};
// A record's XML grows from at most one chunk of binary XML; anything far beyond is not an event.
constexpr std::size_t kMaxRecordXml = std::size_t{4} << 20;

std::uint32_t le32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8U) | static_cast<unsigned char>(p[i]);
    return v;
}

std::uint64_t le64(const char* p) { return (std::uint64_t{le32(p + 4)} << 32U) | le32(p); }

bool read_at(int fd, char* out, std::size_t size, off_t offset, std::size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The record identifiers that the intact chunks announce; a record outside them belongs to a
// damaged chunk, whatever the library made of its bytes.
class IntactChunks {
public:
    bool holds(std::uint64_t identifier) {
        for (std::size_t tried = 0; tried < ranges_.size(); ++tried) {
            const auto& [first, last] = ranges_[cursor_];
            if (identifier >= first && identifier <= last) return true;
            cursor_ = (cursor_ + 1) % ranges_.size();
        }
        return false;
    }
    void add(std::uint64_t first, std::uint64_t last) { ranges_.emplace_back(first, last); }

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
    std::size_t cursor_ = 0;  // records come in chunk order: the next one is most often in the same range
};

// Why a chunk cannot be trusted, or empty when it can.
std::string chunk_damage(const char* chunk, std::size_t size) {
    if (size < kChunkSize) return "the file ends inside it";
    if (std::string_view(chunk, kChunkSignature.size()) != kChunkSignature) return "no chunk signature";
    const std::uint32_t header_crc =
        crc32(std::string_view(chunk + 128, kChunkHeaderSize - 128), crc32(std::string_view(chunk, 120)));
    if (header_crc != le32(chunk + 124)) return "header checksum mismatch";
    const std::uint32_t free_space = le32(chunk + 48);
    if (free_space < kChunkHeaderSize || free_space > kChunkSize) return "free space offset out of range";
    if (crc32(std::string_view(chunk + kChunkHeaderSize, free_space - kChunkHeaderSize)) != le32(chunk + 52))
        return "record checksum mismatch";
    return {};
}

bool all_zero(const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

IntactChunks check_chunks(const std::filesystem::path& path, const Logger& log) {
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        throw EvtxReadError(fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path.string()));
    }
    IntactChunks intact;
    std::string chunk(kChunkSize, '\0');
    for (std::size_t index = 0;; ++index) {
        const auto offset = static_cast<off_t>(kFileHeaderBlockSize + index * kChunkSize);
        std::size_t got = 0;
        if (!read_at(fd.get(), chunk.data(), kChunkSize, offset, got)) {
            const int error = errno;
            throw EvtxReadError(fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path.string()));
        }
        if (got == 0) break;
        // A file is made in whole chunks, and slots not yet written are zero.
        if (all_zero(chunk.data(), got)) continue;
        const std::string damage = chunk_damage(chunk.data(), got);
        if (damage.empty()) {
            intact.add(le64(chunk.data() + 24), le64(chunk.data() + 32));
        } else {
            log.warning("⚠️ Damaged EVTX chunk {} at offset {} in {} ({}): its records are skipped", index, offset,
                        path.string(), damage);
        }
        if (got < kChunkSize) break;
    }
    return intact;
}

// The library's error as one line; the error is freed.
std::string take_error(libevtx_error_t*& error) {
    std::array<char, 512> text{};
    if (error == nullptr) return "unknown error";
    const int n = libevtx_error_sprint(error, text.data(), text.size());
    libevtx_error_free(&error);
    if (n <= 0) return "unknown error";
    std::string out(text.data());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return out;
}

class EvtxFile {
public:
    explicit EvtxFile(const std::filesystem::path& path) {
        libevtx_error_t* error = nullptr;
        if (libevtx_file_initialize(&file_, &error) != 1) throw EvtxReadError(take_error(error));
        if (libevtx_file_open(file_, path.c_str(), LIBEVTX_OPEN_READ, &error) != 1) {
            std::string text = take_error(error);
            libevtx_file_free(&file_, nullptr);
            throw EvtxReadError(fmt::format("not a readable EVTX event log: {}", text));
        }
    }
    ~EvtxFile() {
        libevtx_file_close(file_, nullptr);
        libevtx_file_free(&file_, nullptr);
    }
    EvtxFile(const EvtxFile&) = delete;
    EvtxFile& operator=(const EvtxFile&) = delete;

    int record_count() const {
        int count = 0;
        libevtx_error_t* error = nullptr;
        if (libevtx_file_get_number_of_records(file_, &count, &error) != 1) throw EvtxReadError(take_error(error));
        return count;
    }
    libevtx_file_t* get() const { return file_; }

private:
    libevtx_file_t* file_ = nullptr;
};

class EvtxRecord {
public:
    EvtxRecord() = default;
    ~EvtxRecord() { reset(); }
    EvtxRecord(const EvtxRecord&) = delete;
    EvtxRecord& operator=(const EvtxRecord&) = delete;

    // Takes record `index` of the file; false with `why` set when the library cannot read it.
    bool load(const EvtxFile& file, int index, std::string& why) {
        reset();
        libevtx_error_t* error = nullptr;
        if (libevtx_file_get_record_by_index(file.get(), index, &record_, &error) != 1) {
            record_ = nullptr;
            why = take_error(error);
            return false;
        }
        return true;
    }

    std::uint64_t identifier() const {
        std::uint64_t id = 0;
        libevtx_error_t* error = nullptr;
        if (libevtx_record_get_identifier(record_, &id, &error) != 1) libevtx_error_free(&error);
        return id;
    }

    // The record's XML in `out` (reused from record to record); false with `why` set when there is none.
    bool xml(std::string& out, std::string& why) const {
        libevtx_error_t* error = nullptr;
        std::size_t size = 0;
        if (libevtx_record_get_utf8_xml_string_size(record_, &size, &error) != 1) {
            why = take_error(error);
            return false;
        }
        if (size == 0 || size > kMaxRecordXml) {
            why = fmt::format("its XML would be {} bytes", size);
            return false;
        }
        out.resize(size);
        if (libevtx_record_get_utf8_xml_string(record_, reinterpret_cast<std::uint8_t*>(out.data()), size, &error) !=
            1) {
            why = take_error(error);
            return false;
        }
        // The size counts the closing NUL.
        while (!out.empty() && out.back() == '\0') out.pop_back();
        return true;
    }

private:
    void reset() {
        if (record_ != nullptr) libevtx_record_free(&record_, nullptr);
        record_ = nullptr;
    }
    libevtx_record_t* record_ = nullptr;
};

// Record strings are UTF-16 that may hold any code unit, and libevtx writes them into the XML as they
// are; a control character there would make the record's XML ill-formed and lose the whole event, so each
// one that XML 1.0 forbids becomes U+FFFD, as an undecodable byte does elsewhere in the reader.
void replace_characters_xml_forbids(std::string& xml) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    for (; i < xml.size(); ++i) {
        const auto c = static_cast<unsigned char>(xml[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c == 0xEF && i + 2 < xml.size())) break;
    }
    if (i == xml.size()) return;
    std::string out(xml, 0, i);
    for (; i < xml.size(); ++i) {
        const auto c = static_cast<unsigned char>(xml[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += kReplacement;
        } else if (c == 0xEF && i + 2 < xml.size() && xml[i + 1] == '\xBF' &&
                   (xml[i + 2] == '\xBE' || xml[i + 2] == '\xBF')) {
            out += kReplacement;  // U+FFFE and U+FFFF, the noncharacters XML forbids
            i += 2;
        } else {
            out += xml[i];
        }
    }
    xml.swap(out);
}

}  // namespace

bool has_evtx_signature(const std::filesystem::path& path) {
    // Only a regular file can be an event log, which is read by offset; looking into a pipe would
    // wait for its writer and take the bytes that the XML reader needs.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return false;
    std::array<char, kEvtxSignature.size()> head{};
    std::size_t got = 0;
    return read_at(fd.get(), head.data(), head.size(), 0, got) && got == head.size() &&
           std::string_view(head.data(), head.size()) == kEvtxSignature;
}

void read_evtx_events(const std::filesystem::path& path, AuditEventSink& sink, const Logger& log) {
    if (!has_evtx_signature(path)) {
        if (::access(path.c_str(), R_OK) != 0) {
            const int error = errno;
            throw EvtxReadError(fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path.string()));
        }
        throw EvtxReadError("not an EVTX event log: the file does not begin with the EVTX signature");
    }
    IntactChunks intact = check_chunks(path, log);
    const EvtxFile file(path);
    const int count = file.record_count();
    EvtxRecord record;
    XmlTree tree;
    std::string xml;
    std::string why;
    for (int index = 0; index < count; ++index) {
        if (!record.load(file, index, why)) {
            log.warning("⚠️ Unreadable EVTX record {} in {}: {}", index, path.string(), why);
            continue;
        }
        const std::uint64_t identifier = record.identifier();
        if (!intact.holds(identifier)) continue;  // its chunk has been reported
        if (!record.xml(xml, why)) {
            log.warning("⚠️ Unreadable EVTX record {} in {}: {}", identifier, path.string(), why);
            continue;
        }
        replace_characters_xml_forbids(xml);
        try {
            parse_xml_document(xml, tree);
        } catch (const XmlReadError& error) {
            log.warning("⚠️ Unreadable EVTX record {} in {}: {}", identifier, path.string(), error.what());
            continue;
        }
        const XmlElement root = tree.root();
        if (!root || root.local_name() != "Event") continue;
        const auto form = event_form_of(root.namespace_uri());
        if (form && sink.wants(*form)) sink.on_event(*form, root);
    }
}

}  // namespace veyra
