#include "core/analysis/audit_xml_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <span>

#include "core/base/owned_fd.h"
#include "core/base/utf8.h"

namespace veyra {

// ---------------------------------------------------------------- XmlElement

std::string XmlElement::tag() const {
    const std::string_view uri = namespace_uri();
    if (uri.empty()) return std::string(local_name());
    return fmt::format("{{{}}}{}", uri, local_name());
}

std::optional<std::string_view> XmlElement::attribute(std::string_view local) const {
    const auto& n = tree_->node(index_);
    for (std::uint32_t i = n.attribute_begin; i < n.attribute_end; ++i) {
        const auto& a = tree_->attribute_at(i);
        if (a.uri_size == 0 && tree_->chars(a.name_offset, a.name_size) == local)
            return tree_->chars(a.value_offset, a.value_size);
    }
    return std::nullopt;
}

XmlElement XmlElement::first_child() const {
    const auto child = tree_->node(index_).first_child;
    return child == XmlTree::kNone ? XmlElement() : XmlElement(tree_, child);
}

XmlElement XmlElement::next_sibling() const {
    const auto next = tree_->node(index_).next_sibling;
    return next == XmlTree::kNone ? XmlElement() : XmlElement(tree_, next);
}

namespace {

void append_escaped(std::string& out, std::string_view text, bool in_attribute) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                if (in_attribute)
                    out += "&quot;";
                else
                    out += c;
                break;
            default:
                out += c;
        }
    }
}

// Writes the element and its subtree; stops early once `limit` bytes are reached.
void serialize_into(const XmlElement& element, std::string_view parent_uri, std::string& out, std::size_t limit) {
    out += '<';
    out += element.local_name();
    const std::string_view uri = element.namespace_uri();
    if (uri != parent_uri) {
        out += " xmlns=\"";
        append_escaped(out, uri, true);
        out += '"';
    }
    const auto& node = element.tree()->node(element.index());
    for (std::uint32_t i = node.attribute_begin; i < node.attribute_end; ++i) {
        const auto& a = element.tree()->attribute_at(i);
        out += ' ';
        out += element.tree()->chars(a.name_offset, a.name_size);
        out += "=\"";
        append_escaped(out, element.tree()->chars(a.value_offset, a.value_size), true);
        out += '"';
    }
    const auto text = element.text();
    XmlElement child = element.first_child();
    if (!text && !child) {
        out += " />";
        return;
    }
    out += '>';
    if (text) append_escaped(out, *text, false);
    for (; child && out.size() < limit; child = child.next_sibling()) serialize_into(child, uri, out, limit);
    out += "</";
    out += element.local_name();
    out += '>';
}

}  // namespace

std::string XmlElement::serialize(std::size_t max_characters) const {
    std::string out;
    // Four bytes per character at most, so this many bytes always hold enough characters.
    serialize_into(*this, {}, out, max_characters * 4 + 16);
    return utf8_prefix(out, max_characters);
}

// ---------------------------------------------------------------- XmlTree

void XmlTree::clear() {
    nodes_.clear();
    attributes_.clear();
    chars_.clear();
    open_ = kNone;
}

std::uint32_t XmlTree::append_chars(std::string_view text) {
    const auto offset = static_cast<std::uint32_t>(chars_.size());
    chars_.append(text);
    return offset;
}

std::uint32_t XmlTree::intern_uri(std::string_view uri) {
    if (auto it = uri_index_.find(uri); it != uri_index_.end()) return it->second;
    const auto index = static_cast<std::uint32_t>(uris_.size());
    uris_.emplace_back(uri);
    uri_kinds_.push_back(namespace_kind_of(uri));
    uri_index_.emplace(std::string(uri), index);
    return index;
}

void XmlTree::open_element(std::uint32_t uri, std::string_view local) {
    Node node;
    node.name_offset = append_chars(local);
    node.name_size = static_cast<std::uint32_t>(local.size());
    node.uri = uri;
    node.kind = uri_kinds_[uri];
    node.attribute_begin = node.attribute_end = static_cast<std::uint32_t>(attributes_.size());
    node.parent = open_;
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    if (open_ != kNone) {
        Node& parent = nodes_[open_];
        if (parent.last_child == kNone)
            parent.first_child = index;
        else
            nodes_[parent.last_child].next_sibling = index;
        parent.last_child = index;
    }
    nodes_.push_back(node);
    open_ = index;
}

void XmlTree::add_attribute(std::string_view uri, std::string_view local, std::string_view value) {
    Attribute a;
    a.name_offset = append_chars(local);
    a.name_size = static_cast<std::uint32_t>(local.size());
    a.uri_offset = append_chars(uri);
    a.uri_size = static_cast<std::uint32_t>(uri.size());
    a.value_offset = append_chars(value);
    a.value_size = static_cast<std::uint32_t>(value.size());
    attributes_.push_back(a);
    nodes_[open_].attribute_end = static_cast<std::uint32_t>(attributes_.size());
}

void XmlTree::add_text(std::string_view chunk) {
    if (open_ == kNone || chunk.empty()) return;
    Node& node = nodes_[open_];
    if (node.first_child != kNone) return;  // text after a child is that child's tail, not ours
    // Nothing else is written to chars_ between two chunks of one element's leading text.
    if (!node.has_text) {
        node.has_text = true;
        node.text_offset = static_cast<std::uint32_t>(chars_.size());
    }
    chars_.append(chunk);
    node.text_size += static_cast<std::uint32_t>(chunk.size());
}

void XmlTree::close_element() {
    Node& node = nodes_[open_];
    node.subtree_end = static_cast<std::uint32_t>(nodes_.size());
    node.closed = true;
    open_ = node.parent;
}

NamespaceKind namespace_kind_of(std::string_view namespace_uri) {
    if (namespace_uri.empty()) return NamespaceKind::None;
    if (namespace_uri == kWindowsEventNamespace) return NamespaceKind::Windows;
    if (namespace_uri == kOntapAuditNamespace) return NamespaceKind::Ontap;
    if (namespace_uri == kNetAppEventNamespace) return NamespaceKind::NetAppField;
    return NamespaceKind::Other;
}

std::optional<EventForm> event_form_of(std::string_view namespace_uri) {
    if (namespace_uri.empty()) return EventForm::Plain;
    if (namespace_uri == kWindowsEventNamespace) return EventForm::Windows;
    if (namespace_uri == kOntapAuditNamespace) return EventForm::Ontap;
    if (namespace_uri == kNetAppEventNamespace) return EventForm::NetAppField;
    return std::nullopt;
}

// ---------------------------------------------------------------- streaming

namespace {

std::string_view view(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// Without entity substitution libxml2 hands every '&' of an attribute value (written "&amp;" or
// "&#38;") on as the reference "&#38;", while all other references arrive decoded. A raw '&'
// cannot occur in a well-formed value, so each "&#38;" stands for exactly one '&'.
std::string_view decoded_attribute(std::string_view raw, std::string& scratch) {
    constexpr std::string_view kAmpersand = "&#38;";
    std::size_t found = raw.find(kAmpersand);
    if (found == std::string_view::npos) return raw;
    scratch.clear();
    std::size_t pos = 0;
    for (; found != std::string_view::npos; found = raw.find(kAmpersand, pos)) {
        scratch.append(raw.substr(pos, found - pos));
        scratch += '&';
        pos = found + kAmpersand.size();
    }
    scratch.append(raw.substr(pos));
    return scratch;
}

// The bytes the parser reads: the first prolog_length bytes of the document, then the bytes from
// offset on (a whole read has both at 0), from a file descriptor or a text in memory.
struct Source {
    int fd = -1;
    std::string_view memory;
    std::uint64_t prolog_length = 0;
    std::uint64_t offset = 0;
    std::uint64_t next = 0;         // the next byte of the document to fetch
    std::uint64_t prolog_left = 0;  // prolog bytes still to fetch
    std::uint64_t stream_size = 0;  // bytes handed to the parser so far
    bool at_end = false;            // the bytes have run out
    std::span<char> buffer;
    std::size_t buffer_pos = 0, buffer_end = 0;
    int read_errno = 0;

    void start(std::uint64_t prolog, std::uint64_t from) {
        prolog_length = prolog;
        offset = from;
        prolog_left = prolog;
        next = prolog > 0 ? 0 : from;
    }
    // The document offset of a position in the stream the parser sees.
    std::uint64_t document_offset(std::uint64_t stream) const {
        return stream < prolog_length ? stream : offset + (stream - prolog_length);
    }
    // Reads up to size bytes at the document offset `at`; -1 on a read error.
    ssize_t fetch(char* out, std::size_t size, std::uint64_t at) {
        if (fd < 0) {
            if (at >= memory.size()) return 0;
            const std::size_t n = std::min<std::size_t>(size, memory.size() - at);
            std::memcpy(out, memory.data() + at, n);
            return static_cast<ssize_t>(n);
        }
        ssize_t n;
        do {
            n = ::pread(fd, out, size, static_cast<off_t>(at));
        } while (n < 0 && errno == EINTR);
        if (n < 0) read_errno = errno;
        return n;
    }
};

int read_source(void* context, char* out, int length) {
    auto* source = static_cast<Source*>(context);
    const auto wanted = static_cast<std::size_t>(length);
    // libxml2 asks for a few kilobytes at a time; large reads keep the system calls few.
    while (source->buffer_pos == source->buffer_end) {
        const bool in_prolog = source->prolog_left > 0;
        const std::size_t size =
            in_prolog ? std::min<std::uint64_t>(source->buffer.size(), source->prolog_left) : source->buffer.size();
        const ssize_t n = source->fetch(source->buffer.data(), size, source->next);
        if (n < 0) return -1;
        const auto got = static_cast<std::uint64_t>(n);
        source->buffer_pos = 0;
        source->buffer_end = static_cast<std::size_t>(got);
        if (in_prolog) {
            // A prolog cut short is fed as it is, and the parser fails on what follows it.
            source->prolog_left = got == 0 ? 0 : source->prolog_left - got;
            source->next = source->prolog_left == 0 ? source->offset : source->next + got;
            continue;
        }
        source->next += got;
        if (got == 0) {
            source->at_end = true;
            return 0;
        }
    }
    const std::size_t n = std::min(wanted, source->buffer_end - source->buffer_pos);
    std::memcpy(out, source->buffer.data() + source->buffer_pos, n);
    source->buffer_pos += n;
    source->stream_size += n;
    return static_cast<int>(n);
}

struct ParseState {
    AuditEventSink* sink = nullptr;  // null: the whole document goes into `tree`
    XmlTree* tree = nullptr;
    xmlParserCtxtPtr ctxt = nullptr;
    const Source* source = nullptr;
    // Stream offsets: the end of the root's start tag, the end of the last complete Event captured.
    std::uint64_t root_end = 0;
    std::uint64_t last_event_end = 0;
    std::string event_tag;  // the qualified name of the Event elements captured
    std::uint64_t error_at = 0;
    bool error_at_end = false;
    int depth = 0;
    int capture_depth = 0;  // depth of the element being built, 0 when none
    std::exception_ptr failure;
    std::string first_error;
    std::string generic_error;  // from the parts of libxml2 that report without a parser context
    std::string attribute_scratch;
    const xmlChar* last_uri = nullptr;
    std::uint32_t last_uri_index = 0;
    bool last_uri_known = false;

    std::uint64_t consumed() const {
        const long n = xmlByteConsumed(ctxt);
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }

    void stop(std::exception_ptr error) {
        if (!failure) failure = std::move(error);
        xmlStopParser(ctxt);
    }

    void dispatch() {
        const XmlElement root = tree->root();
        const auto form = event_form_of(root.namespace_uri());
        sink->on_event(*form, root);
        for (std::uint32_t i = 1; i < tree->size(); ++i) {
            const XmlElement nested(tree, i);
            if (nested.local_name() != "Event") continue;
            const auto nested_form = event_form_of(nested.namespace_uri());
            if (nested_form && sink->wants(*nested_form)) sink->on_event(*nested_form, nested);
        }
    }
};

void on_start_element(void* context, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                      int /*nb_namespaces*/, const xmlChar** /*namespaces*/, int nb_attributes, int /*nb_defaulted*/,
                      const xmlChar** attributes) {
    auto* state = static_cast<ParseState*>(context);
    if (state->failure) return;
    ++state->depth;
    try {
        const std::string_view local = view(localname);
        if (state->depth == 1) {
            // The parser hands the start tag over standing on its closing '>' (or "/>").
            const xmlChar* cur = state->ctxt->input->cur;
            state->root_end = state->consumed() + (cur[0] == '/' ? 2 : cur[0] == '>' ? 1 : 0);
        }
        if (state->capture_depth == 0) {
            if (state->sink) {
                // The root element is never an event.
                if (state->depth == 1 || local != "Event") return;
                const auto form = event_form_of(view(uri));
                if (!form || !state->sink->wants(*form)) return;
                if (state->event_tag.empty())
                    state->event_tag = prefix ? fmt::format("{}:Event", view(prefix)) : std::string("Event");
            }
            state->capture_depth = state->depth;
            state->tree->clear();
        }
        // libxml2 hands out each namespace URI as one interned pointer, so the last one met is
        // recognised without reading it.
        if (uri != state->last_uri || !state->last_uri_known) {
            state->last_uri = uri;
            state->last_uri_index = state->tree->intern_uri(view(uri));
            state->last_uri_known = true;
        }
        state->tree->open_element(state->last_uri_index, local);
        for (int i = 0; i < nb_attributes; ++i) {
            const xmlChar** a = attributes + static_cast<std::ptrdiff_t>(i) * 5;
            const auto* begin = reinterpret_cast<const char*>(a[3]);
            const auto* end = reinterpret_cast<const char*>(a[4]);
            const std::string_view raw(begin, static_cast<std::size_t>(end - begin));
            state->tree->add_attribute(view(a[2]), view(a[0]), decoded_attribute(raw, state->attribute_scratch));
        }
    } catch (...) {
        state->stop(std::current_exception());
    }
}

void on_end_element(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* state = static_cast<ParseState*>(context);
    if (state->failure) return;
    try {
        if (state->capture_depth != 0) {
            state->tree->close_element();
            if (state->depth == state->capture_depth) {
                state->capture_depth = 0;
                state->last_event_end = state->consumed();
                if (state->sink) state->dispatch();
            }
        }
    } catch (...) {
        state->stop(std::current_exception());
    }
    --state->depth;
}

void on_characters(void* context, const xmlChar* text, int length) {
    auto* state = static_cast<ParseState*>(context);
    if (state->failure || state->capture_depth == 0) return;
    try {
        state->tree->add_text(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
    } catch (...) {
        state->stop(std::current_exception());
    }
}

void on_structured_error(void* context, xmlErrorPtr error) {
    auto* state = static_cast<ParseState*>(context);
    if (!error || error->level < XML_ERR_ERROR || !state->first_error.empty()) return;
    std::string message = error->message ? error->message : "unknown error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    state->first_error = fmt::format("{}: line {}, column {}", message, error->line, error->int2);
    // Where the parser stopped, and whether the bytes had run out there: a document cut short by a
    // writer still at work, rather than one that is wrong.
    if (state->ctxt) {
        state->error_at = state->consumed();
        const xmlParserInputPtr input = state->ctxt->input;
        // An end tag that closes the wrong element, or bytes after the root's end, can also meet the end
        // of the bytes; neither is a document still being written.
        const bool wrong_there = error->code == XML_ERR_TAG_NAME_MISMATCH || error->code == XML_ERR_DOCUMENT_END;
        state->error_at_end = !wrong_there && state->source && state->source->at_end &&
                              (input == nullptr || input->cur >= input->end);
        xmlStopParser(state->ctxt);
    }
}

void ignore_message(void*, const char*, ...) {}

// Encoding and input errors arrive here as printf-style text; keep the first instead of printing it.
void on_generic_error(void* context, const char* format, ...) {
    auto* state = static_cast<ParseState*>(context);
    if (!state || !state->generic_error.empty()) return;
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    state->generic_error = buffer;
    while (!state->generic_error.empty() && (state->generic_error.back() == '\n' || state->generic_error.back() == ' '))
        state->generic_error.pop_back();
}

// libxml2 keeps its generic error handler per thread; this sets ours for one parse and puts the
// previous one back.
class GenericErrorScope {
public:
    explicit GenericErrorScope(ParseState& state)
        : previous_(xmlGenericError), previous_context_(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(&state, on_generic_error);
    }
    ~GenericErrorScope() { xmlSetGenericErrorFunc(previous_context_, previous_); }
    GenericErrorScope(const GenericErrorScope&) = delete;
    GenericErrorScope& operator=(const GenericErrorScope&) = delete;

private:
    xmlGenericErrorFunc previous_;
    void* previous_context_;
};

// The parser's first complaint, or nothing for a well-formed document. Throws what the sink threw,
// and XmlReadError when the bytes cannot be read.
std::optional<std::string> run_parser(Source& source, ParseState& state) {
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = on_start_element;
    handler.endElementNs = on_end_element;
    handler.characters = on_characters;
    handler.ignorableWhitespace = on_characters;
    handler.cdataBlock = on_characters;
    handler.serror = on_structured_error;
    handler.warning = ignore_message;

    const GenericErrorScope quiet(state);
    xmlParserCtxtPtr ctxt =
        xmlCreateIOParserCtxt(&handler, &state, read_source, nullptr, &source, XML_CHAR_ENCODING_NONE);
    if (!ctxt) throw XmlReadError("cannot create the XML parser");
    state.ctxt = ctxt;
    // No network, no DTD loading, no entity substitution; the default size limits stay.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
    xmlParseDocument(ctxt);
    const bool well_formed = ctxt->wellFormed && ctxt->nsWellFormed;
    const int error_number = ctxt->errNo;
    if (!well_formed && state.first_error.empty()) {
        state.error_at = state.consumed();
        state.error_at_end = source.at_end && (ctxt->input == nullptr || ctxt->input->cur >= ctxt->input->end);
    }
    xmlFreeParserCtxt(ctxt);
    state.ctxt = nullptr;

    if (state.failure) std::rethrow_exception(state.failure);
    if (source.read_errno != 0) {
        throw XmlReadError(fmt::format("[Errno {}] {}", source.read_errno, std::strerror(source.read_errno)));
    }
    if (!state.first_error.empty()) return state.first_error;
    if (!state.generic_error.empty()) return state.generic_error;
    if (!well_formed) return fmt::format("not well-formed (parser error {})", error_number);
    return std::nullopt;
}

// Reads the events of the source's bytes into the sink, with a per-event tree reused from event to event.
AuditRangeOutcome parse_events(Source& source, AuditEventSink& sink) {
    XmlTree tree;
    ParseState state;
    state.sink = &sink;
    state.tree = &tree;
    state.source = &source;
    AuditRangeOutcome outcome;
    const std::optional<std::string> problem = run_parser(source, state);
    if (state.root_end > 0) outcome.prolog_length = state.root_end;
    if (state.last_event_end > 0) outcome.last_event_end = source.document_offset(state.last_event_end);
    outcome.event_tag = std::move(state.event_tag);
    outcome.end = source.document_offset(source.stream_size);
    if (problem) {
        outcome.error = *problem;
        outcome.error_offset = source.document_offset(state.error_at);
        outcome.cut_short = state.error_at_end;
    } else {
        outcome.complete = true;
    }
    return outcome;
}

void throw_unless_complete(const AuditRangeOutcome& outcome) {
    if (!outcome.complete) throw XmlReadError(outcome.error);
}

}  // namespace

namespace {

OwnedFd open_document(const std::filesystem::path& path) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        throw XmlReadError(fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path.string()));
    }
    return fd;
}

}  // namespace

AuditRangeOutcome read_audit_events_range(int fd, AuditByteRange range, AuditEventSink& sink) {
    ::posix_fadvise(fd, static_cast<off_t>(range.offset), 0, POSIX_FADV_SEQUENTIAL);
    Source source;
    source.fd = fd;
    source.start(range.prolog_length, range.offset);
    // One read buffer per thread for the life of the process, left unzeroed: reading a small file
    // then costs no megabyte of allocation and clearing.
    constexpr std::size_t kReadBufferBytes = std::size_t{1} << 20;
    thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
    source.buffer = std::span<char>(buffer.get(), kReadBufferBytes);
    return parse_events(source, sink);
}

void read_audit_events(const std::filesystem::path& path, AuditEventSink& sink) {
    const OwnedFd fd = open_document(path);
    throw_unless_complete(read_audit_events_range(fd.get(), {}, sink));
}

void read_audit_events_from_text(std::string_view xml, AuditEventSink& sink) {
    Source source;
    source.memory = xml;
    std::string buffer(std::size_t{64} * 1024, '\0');
    source.buffer = buffer;
    throw_unless_complete(parse_events(source, sink));
}

void parse_xml_document(std::string_view xml, XmlTree& tree) {
    tree.clear();
    Source source;
    source.memory = xml;
    std::string buffer(std::size_t{64} * 1024, '\0');
    source.buffer = buffer;
    ParseState state;
    state.tree = &tree;
    state.source = &source;
    if (auto problem = run_parser(source, state)) throw XmlReadError(*problem);
}

}  // namespace veyra
