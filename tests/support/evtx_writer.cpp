/*
 * Builds EVTX files byte by byte in memory, and writes the same element tree as plain XML so that
 * the two forms can be compared. Each event is turned into binary XML by a recursive walk, framed
 * as a record and appended to the current chunk; a record that does not fit opens a new chunk.
 * Offsets inside the binary XML count from the start of the chunk, so a record's bytes are valid
 * only at the position they were built for. Checksums come last, once the bytes they cover are
 * final.
 */
#include "evtx_writer.h"

#include <fstream>
#include <stdexcept>

#include "core/base/crc32.h"
#include "core/base/utf8.h"

namespace veyra::testing {
namespace {

// The first two values are repeated as literals in evtx_chunk_offset() in the header, so a change
// here must be made there too.
constexpr std::size_t kHeaderBlock = 4096;
constexpr std::size_t kChunkSize = 65536;
constexpr std::size_t kChunkHeader = 512;
// Signature (4), size (4), identifier (8) and written time (8), as record_bytes() lays them out.
constexpr std::size_t kRecordHeader = 24;

// Low byte first, whatever the host's byte order: 0x1234 becomes 34 12. The wider writers build on
// this one, so they are little-endian too.
void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFFU);
    out += static_cast<char>(v >> 8U);
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v & 0xFFFFU));
    put_u16(out, static_cast<std::uint16_t>(v >> 16U));
}
void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFU));
    put_u32(out, static_cast<std::uint32_t>(v >> 32U));
}
// Overwrites four bytes already in place, so later offsets do not move. The caller must have
// reserved them: at + 4 may not pass the end of the string, or the string would grow.
void set_u32(std::string& out, std::size_t at, std::uint32_t v) {
    std::string bytes;
    put_u32(bytes, v);
    out.replace(at, 4, bytes);
}
void set_u64(std::string& out, std::size_t at, std::uint64_t v) {
    std::string bytes;
    put_u64(bytes, v);
    out.replace(at, 8, bytes);
}

// The loop has no step of its own; decode_utf8 moves pos forward. Code points from 0x10000 up
// become a surrogate pair: U+1F600 leaves 0xF600 after the subtraction, which gives 0xD83D and
// 0xDE00.
std::vector<std::uint16_t> utf16(const std::string& text) {
    std::vector<std::uint16_t> units;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = decode_utf8(text, pos);
        if (c >= 0x10000) {
            units.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10U)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FFU)));
        } else {
            units.push_back(static_cast<std::uint16_t>(c));
        }
    }
    return units;
}

// Binary XML tokens.
constexpr char kFragmentHeader = 0x0F;
constexpr char kOpenStartElement = 0x01;
constexpr char kHasMore = 0x40;  // on an element: it has attributes; on an attribute: another follows
constexpr char kCloseStartElement = 0x02;
constexpr char kCloseEmptyElement = 0x03;
constexpr char kEndElement = 0x04;
constexpr char kValue = 0x05;
constexpr char kAttribute = 0x06;
constexpr char kEndOfStream = 0x00;
constexpr char kStringType = 0x01;

// Writes binary XML whose offsets count from the start of the chunk, where `base` is the offset of
// the first byte written.
class BinaryXml {
public:
    explicit BinaryXml(std::size_t base) : base_(base) {}

    // Wraps the root element between the four-byte fragment header and the end-of-stream token. It
    // is meant to run once per object, since base_ describes the position of the first byte in
    // out_.
    void fragment(const EvtxElement& root) {
        out_ += kFragmentHeader;
        out_ += '\x01';  // major version
        out_ += '\x01';  // minor version
        out_ += '\x00';  // flags
        element(root);
        out_ += kEndOfStream;
    }
    std::string& bytes() { return out_; }

private:
    std::size_t here() const { return base_ + out_.size(); }

    // A name defined where it is used: its offset points just past the offset itself.
    void name(const std::string& text) {
        const auto units = utf16(text);
        // The four bytes added are this offset field itself. For the first record of a chunk the
        // base is 512 + 24 = 536; the root's name field follows 4 fragment bytes and 7 element
        // bytes, so it sits at 547 and holds 551.
        put_u32(out_, static_cast<std::uint32_t>(here() + 4));
        put_u32(out_, 0);  // offset of the next name in the chunk's table: none
        std::uint32_t hash = 0;
        // The hash wraps at 32 bits and only its low half is stored. For "AB" it is 65 * 65599 +
        // 66 = 4264001, stored as 4161.
        for (const std::uint16_t unit : units) hash = hash * 65599U + unit;
        put_u16(out_, static_cast<std::uint16_t>(hash & 0xFFFFU));
        // The count leaves out the terminating zero unit written after the name. Values, in
        // contrast, have a count but no terminator.
        put_u16(out_, static_cast<std::uint16_t>(units.size()));
        for (const std::uint16_t unit : units) put_u16(out_, unit);
        put_u16(out_, 0);
    }

    void value(const std::string& text) {
        const auto units = utf16(text);
        out_ += kValue;
        out_ += kStringType;
        // The count has 16 bits. A text of more than 65535 units would take over 131070 bytes, so
        // evtx_file_bytes() rejects its event as too large for a chunk before the count could
        // matter.
        put_u16(out_, static_cast<std::uint16_t>(units.size()));
        for (const std::uint16_t unit : units) put_u16(out_, unit);
    }

    void element(const EvtxElement& e) {
        const bool has_attributes = !e.attributes.empty();
        out_ += static_cast<char>(has_attributes ? kOpenStartElement | kHasMore : kOpenStartElement);
        put_u16(out_, 0xFFFF);  // dependency identifier: none
        // Sizes are known only after the content is written, so a zero is reserved and patched
        // later. An index is kept rather than a pointer because out_ may reallocate as it grows,
        // also during the recursion into children.
        const std::size_t size_at = out_.size();
        put_u32(out_, 0);
        name(e.name);
        if (has_attributes) {
            const std::size_t list_size_at = out_.size();
            put_u32(out_, 0);
            const std::size_t list_begin = out_.size();
            for (std::size_t i = 0; i < e.attributes.size(); ++i) {
                // Every attribute but the last carries the flag: three attributes start with 0x46,
                // 0x46 and 0x06.
                out_ += static_cast<char>(i + 1 < e.attributes.size() ? kAttribute | kHasMore : kAttribute);
                name(e.attributes[i].first);
                value(e.attributes[i].second);
            }
            set_u32(out_, list_size_at, static_cast<std::uint32_t>(out_.size() - list_begin));
        }
        // Text that is present but empty still takes the long form with a zero-length value;
        // append_xml() makes the same distinction between <a></a> and <a/>.
        if (!e.text && e.children.empty()) {
            out_ += kCloseEmptyElement;
        } else {
            out_ += kCloseStartElement;
            if (e.text) value(*e.text);
            for (const EvtxElement& child : e.children) element(child);
            out_ += kEndElement;
        }
        // Counts from just after the size field to the end of the element, its end token included.
        set_u32(out_, size_at, static_cast<std::uint32_t>(out_.size() - (size_at + 4)));
    }

    std::size_t base_;
    std::string out_;
};

// 2024-05-01T10:00:00Z as a FILETIME (100-nanosecond steps since 1601); the reader takes the time from
// the event's own SystemTime, so every record carries this one.
constexpr std::uint64_t kWrittenTime = 133590240000000000ULL;

std::string record_bytes(const EvtxElement& event, std::uint64_t identifier, std::size_t chunk_offset) {
    BinaryXml xml(chunk_offset + kRecordHeader);
    xml.fragment(event);
    std::string& body = xml.bytes();
    while ((kRecordHeader + body.size() + 4) % 8 != 0) body += '\0';
    const auto size = static_cast<std::uint32_t>(kRecordHeader + body.size() + 4);
    // The explicit length keeps the two zero bytes, at which a plain C string would end.
    std::string out("\x2a\x2a\x00\x00", 4);
    put_u32(out, size);
    put_u64(out, identifier);
    put_u64(out, kWrittenTime);
    out += body;
    put_u32(out, size);
    return out;
}

struct Chunk {
    std::string bytes = std::string(kChunkHeader, '\0');
    // Identifiers start at 1, so a first of 0 marks a chunk that holds no record yet.
    std::uint64_t first = 0, last = 0;
    std::size_t last_offset = 0;
};

// Call it once per chunk, after the last record: the length before padding is taken as the start
// of free space, and a second call would see a full chunk.
void seal(Chunk& chunk) {
    std::string& c = chunk.bytes;
    const std::size_t free_space = c.size();
    c.resize(kChunkSize, '\0');
    c.replace(0, 8, std::string("ElfChnk\0", 8));
    set_u64(c, 8, chunk.first);
    set_u64(c, 16, chunk.last);
    set_u64(c, 24, chunk.first);
    set_u64(c, 32, chunk.last);
    set_u32(c, 40, 128);
    set_u32(c, 44, static_cast<std::uint32_t>(chunk.last_offset));
    set_u32(c, 48, static_cast<std::uint32_t>(free_space));
    set_u32(c, 52, crc32(std::string_view(c).substr(kChunkHeader, free_space - kChunkHeader)));
    const std::string_view view(c);
    // Skips bytes 120 to 127, where this checksum itself is stored, by passing the first part's
    // result into the second call. It must follow the other header writes, the record checksum at
    // 52 included, because it covers them.
    set_u32(c, 124, crc32(view.substr(128, kChunkHeader - 128), crc32(view.substr(0, 120))));
}

// Element and attribute names go out unescaped, so they must be valid XML names. Quotes are
// escaped only in attribute values, which are delimited by them.
void append_xml(std::string& out, const EvtxElement& e) {
    const auto escape = [](const std::string& text, bool attribute) {
        std::string s;
        for (const char c : text) {
            if (c == '&') s += "&amp;";
            else if (c == '<') s += "&lt;";
            else if (c == '>') s += "&gt;";
            else if (c == '"' && attribute) s += "&quot;";
            else s += c;
        }
        return s;
    };
    out += '<' + e.name;
    for (const auto& [name, value] : e.attributes) out += ' ' + name + "=\"" + escape(value, true) + '"';
    if (!e.text && e.children.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    if (e.text) out += escape(*e.text, false);
    for (const EvtxElement& child : e.children) append_xml(out, child);
    out += "</" + e.name + '>';
}

}  // namespace

EvtxElement ontap_event(const std::string& event_id, const std::string& event_name, const std::string& system_time,
                        const std::vector<std::pair<std::string, std::string>>& data) {
    EvtxElement system{"System", {}, std::nullopt, {}};
    system.children = {
        {"Provider", {{"Name", "NetApp-Security-Auditing"}, {"Guid", "{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}"}}, {}, {}},
        {"EventID", {}, event_id, {}},
        {"EventName", {}, event_name, {}},
        {"Version", {}, "101.3", {}},
        {"Source", {}, "CIFS", {}},
        {"Level", {}, "0", {}},
        {"TimeCreated", {{"SystemTime", system_time}}, {}, {}},
        {"Channel", {}, "Security", {}},
        {"Computer", {}, "svm1/svm1", {}},
        {"ComputerUUID", {}, "2d8f4a5c-0a1b-11ee-9c2f-00a098d1e2f3/1a2b3c4d-0a1b-11ee-9c2f-00a098d1e2f3", {}},
    };
    EvtxElement event_data{"EventData", {}, std::nullopt, {}};
    // Pairs become sibling Data elements, so their order and any repeated names survive.
    for (const auto& [name, value] : data) event_data.children.push_back({"Data", {{"Name", name}}, value, {}});
    // Windows writes the namespace as an attribute of the event's template; the reader sees it as XML.
    return EvtxElement{"Event",
                       {{"xmlns", "http://schemas.microsoft.com/win/2004/08/events/event"}},
                       std::nullopt,
                       {std::move(system), std::move(event_data)}};
}

std::string evtx_file_bytes(const std::vector<EvtxElement>& events) {
    std::vector<Chunk> chunks(1);
    std::uint64_t identifier = 1;
    for (const EvtxElement& event : events) {
        std::string record = record_bytes(event, identifier, chunks.back().bytes.size());
        // A record that ends exactly at 65536 still fits. If the chunk is already empty, a new one
        // would not help, hence the exception.
        if (chunks.back().bytes.size() + record.size() > kChunkSize) {
            if (chunks.back().first == 0) throw std::length_error("an event too large for one chunk");
            chunks.emplace_back();
            // Built again because the name offsets from the first attempt refer to a position in
            // the previous chunk.
            record = record_bytes(event, identifier, kChunkHeader);
        }
        Chunk& chunk = chunks.back();
        if (chunk.first == 0) chunk.first = identifier;
        chunk.last = identifier;
        chunk.last_offset = chunk.bytes.size();
        chunk.bytes += record;
        ++identifier;
    }
    std::string file(kHeaderBlock, '\0');
    file.replace(0, 8, std::string("ElfFile\0", 8));
    set_u64(file, 8, 0);                                        // first chunk
    set_u64(file, 16, chunks.size() - 1);                       // last chunk
    set_u64(file, 24, identifier);                              // next record identifier
    set_u32(file, 32, 128);                                     // header size
    set_u32(file, 36, 0x00030001);                              // minor 1, major 3
    // Two 16-bit fields written as one: with two chunks the value is 0x00021000, block size in the
    // low half and count in the high half.
    set_u32(file, 40, static_cast<std::uint32_t>(kHeaderBlock | (chunks.size() << 16U)));  // block size, chunks
    set_u32(file, 124, crc32(std::string_view(file).substr(0, 120)));
    for (Chunk& chunk : chunks) {
        seal(chunk);
        file += chunk.bytes;
    }
    return file;
}

void write_evtx_file(const std::filesystem::path& path, const std::vector<EvtxElement>& events) {
    // The file is opened and truncated before the bytes are built, so an event too large for a
    // chunk leaves an empty file behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = evtx_file_bytes(events);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string evtx_twin_xml(const std::vector<EvtxElement>& events) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Events xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">\n";
    for (const EvtxElement& event : events) {
        append_xml(out, event);
        out += '\n';
    }
    out += "</Events>\n";
    return out;
}

}  // namespace veyra::testing
