#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veyra {

inline constexpr std::string_view kWindowsEventNamespace = "http://schemas.microsoft.com/win/2004/08/events/event";
inline constexpr std::string_view kOntapAuditNamespace = "http://www.netapp.com/schemas/ONTAP/2007/AuditLog";
// Real appliances have been seen publishing their events in this namespace.
inline constexpr std::string_view kNetAppEventNamespace = "http://schemas.netapp.com/events/event";

// The forms an Event element may take, best first: the first form found in a document wins.
enum class EventForm : int { Windows = 0, Ontap = 1, Plain = 2, NetAppField = 3 };
inline constexpr int kEventFormCount = 4;

// The namespaces the reader tells apart, kept per element so lookups compare a number.
enum class NamespaceKind : std::uint8_t { None = 0, Windows = 1, Ontap = 2, NetAppField = 3, Other = 4 };
NamespaceKind namespace_kind_of(std::string_view namespace_uri);

// A file that cannot be read or is not well-formed XML; what() is the system's or the parser's text.
class XmlReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class XmlTree;

// A handle on one element of an XmlTree; cheap to copy, valid while the tree is unchanged.
class XmlElement {
public:
    XmlElement() = default;
    XmlElement(const XmlTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}

    explicit operator bool() const { return tree_ != nullptr; }
    std::string_view local_name() const;
    std::string_view namespace_uri() const;
    NamespaceKind namespace_kind() const;
    // "{uri}local", or the bare local name without a namespace.
    std::string tag() const;

    // The character content before the first child element; empty when there is none.
    std::optional<std::string_view> text() const;
    // An attribute without namespace.
    std::optional<std::string_view> attribute(std::string_view local) const;

    XmlElement first_child() const;
    XmlElement next_sibling() const;

    // The element written back as XML (without the text that follows child elements), at most
    // max_characters characters.
    std::string serialize(std::size_t max_characters) const;

    std::uint32_t index() const { return index_; }
    const XmlTree* tree() const { return tree_; }

private:
    const XmlTree* tree_ = nullptr;
    std::uint32_t index_ = 0;
};

// A small element tree kept in flat arrays, elements in document order, so that the subtree of an
// element is the contiguous range of elements that follow it. Buffers keep their capacity across
// clear(), so reading event after event costs no new memory.
class XmlTree {
public:
    struct Node {
        std::uint32_t name_offset = 0, name_size = 0;
        std::uint32_t uri = 0;  // index of the namespace URI, see namespace_uri()
        std::uint32_t text_offset = 0, text_size = 0;
        std::uint32_t attribute_begin = 0, attribute_end = 0;
        std::uint32_t parent = kNone, first_child = kNone, last_child = kNone, next_sibling = kNone;
        std::uint32_t subtree_end = 0;  // one past the last descendant
        bool has_text = false;
        bool closed = false;
        NamespaceKind kind = NamespaceKind::None;
    };
    struct Attribute {
        std::uint32_t name_offset = 0, name_size = 0;
        std::uint32_t uri_offset = 0, uri_size = 0;
        std::uint32_t value_offset = 0, value_size = 0;
    };
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    void clear();
    bool empty() const { return nodes_.empty(); }
    XmlElement root() const { return nodes_.empty() ? XmlElement() : XmlElement(this, 0); }
    std::size_t size() const { return nodes_.size(); }

    // Building, in document order. A document names few namespaces, so each URI is kept once, for as
    // long as the tree lives (clear() keeps them) and an element holds its index.
    std::uint32_t intern_uri(std::string_view uri);
    void open_element(std::uint32_t uri, std::string_view local);
    void open_element(std::string_view uri, std::string_view local) { open_element(intern_uri(uri), local); }
    void add_attribute(std::string_view uri, std::string_view local, std::string_view value);
    void add_text(std::string_view chunk);
    void close_element();

    const Node& node(std::uint32_t index) const { return nodes_[index]; }
    const Attribute& attribute_at(std::uint32_t index) const { return attributes_[index]; }
    std::string_view chars(std::uint32_t offset, std::uint32_t size) const { return {chars_.data() + offset, size}; }
    std::string_view namespace_uri(std::uint32_t uri) const { return uris_[uri]; }

private:
    std::uint32_t append_chars(std::string_view text);

    std::vector<std::string> uris_{std::string()};  // index 0: no namespace
    std::vector<NamespaceKind> uri_kinds_{NamespaceKind::None};
    std::map<std::string, std::uint32_t, std::less<>> uri_index_{{std::string(), 0}};

    std::vector<Node> nodes_;
    std::vector<Attribute> attributes_;
    std::string chars_;
    std::uint32_t open_ = kNone;  // innermost element not yet closed
};

// The accessors the reader calls for every element, inline.
inline std::string_view XmlElement::local_name() const {
    const auto& n = tree_->node(index_);
    return tree_->chars(n.name_offset, n.name_size);
}
inline std::string_view XmlElement::namespace_uri() const { return tree_->namespace_uri(tree_->node(index_).uri); }
inline NamespaceKind XmlElement::namespace_kind() const { return tree_->node(index_).kind; }
inline std::optional<std::string_view> XmlElement::text() const {
    const auto& n = tree_->node(index_);
    if (!n.has_text) return std::nullopt;
    return tree_->chars(n.text_offset, n.text_size);
}

// Receives the Event elements of a document as the reader meets them.
class AuditEventSink {
public:
    virtual ~AuditEventSink() = default;
    // Whether Event elements of this form are still of interest; others are not built at all.
    virtual bool wants(EventForm form) const = 0;
    // The element is valid only during the call.
    virtual void on_event(EventForm form, const XmlElement& event) = 0;
};

// The form of an element named Event in that namespace, or none for another namespace.
std::optional<EventForm> event_form_of(std::string_view namespace_uri);

// The bytes of a document a read takes: its first prolog_length bytes (everything up to the end of the
// root element's start tag), then the bytes from offset on. Both 0: the whole document.
struct AuditByteRange {
    std::uint64_t prolog_length = 0;
    std::uint64_t offset = 0;
};

// How the read of a range ended; offsets are the document's.
struct AuditRangeOutcome {
    bool complete = false;           // the bytes read made a well-formed document
    std::uint64_t prolog_length = 0;  // of the stream read, as far as the end of the root's start tag; 0 if never met
    std::uint64_t last_event_end = 0;  // just past the last complete Event element captured; 0 when none
    std::string event_tag;             // the qualified name of the Event elements captured ("Event", "a:Event")
    std::uint64_t end = 0;             // one past the last byte read
    // When not complete: the parser's first complaint, where it stopped, and whether the bytes had run
    // out there (a document its writer has not finished).
    std::string error;
    std::uint64_t error_offset = 0;
    bool cut_short = false;
};

// Reads the Event elements of the range from an open file as read_audit_events does, one pass with
// bounded memory. A document that is not well-formed ends the read and is reported in the outcome;
// what the sink throws and XmlReadError for bytes that cannot be read pass to the caller.
AuditRangeOutcome read_audit_events_range(int fd, AuditByteRange range, AuditEventSink& sink);

// Reads the document in one pass with bounded memory: every Event element below the root, at any
// depth and in document order, in any of the four forms, goes to the sink as its own small tree
// (an Event nested in another follows the outer one). No network access, no DTD loading, no
// entities beyond the predefined ones, the parser's default size limits. Throws XmlReadError.
void read_audit_events(const std::filesystem::path& path, AuditEventSink& sink);
void read_audit_events_from_text(std::string_view xml, AuditEventSink& sink);

// The whole document as one tree (for small documents and tests). Throws XmlReadError.
void parse_xml_document(std::string_view xml, XmlTree& tree);

}  // namespace veyra
