/*
 * Counts the Event elements of an XML file with libxml2's SAX interface, building no tree and
 * handling no other content. The parser pulls its input through read_chunk and reports elements to
 * count_start; both work on the same CountState.
 */
#include "support/bare_sax.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace veyra::bench {
namespace {

struct CountState {
    int fd = -1;
    std::string buffer = std::string(1 << 20, '\0');
    std::size_t pos = 0, end = 0;
    std::int64_t events = 0;
};

// Follows libxml2's read contract: the number of bytes, 0 at the end, -1 on an error. The file is
// read again only once the buffer is used up, so small requests cost no system call.
int read_chunk(void* context, char* out, int length) {
    auto* s = static_cast<CountState*>(context);
    if (s->pos == s->end) {
        const ssize_t n = ::read(s->fd, s->buffer.data(), s->buffer.size());
        if (n <= 0) return n < 0 ? -1 : 0;
        s->pos = 0;
        s->end = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(static_cast<std::size_t>(length), s->end - s->pos);
    std::memcpy(out, s->buffer.data() + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
}

void count_start(void* context, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**, int,
                 int, const xmlChar**) {
    if (std::strcmp(reinterpret_cast<const char*>(localname), "Event") == 0)
        ++static_cast<CountState*>(context)->events;
}

}  // namespace

std::int64_t bare_sax_count(const std::filesystem::path& path) {
    CountState state;
    state.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (state.fd < 0) throw std::runtime_error("cannot open " + path.string());
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    // Without this mark libxml2 ignores startElementNs. The other callbacks stay null and are
    // skipped.
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = count_start;
    xmlParserCtxtPtr ctxt =
        xmlCreateIOParserCtxt(&handler, &state, read_chunk, nullptr, &state, XML_CHAR_ENCODING_NONE);
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
    xmlParseDocument(ctxt);
    // Must be read before the context is freed.
    const bool ok = ctxt->wellFormed;
    xmlFreeParserCtxt(ctxt);
    ::close(state.fd);
    if (!ok) throw std::runtime_error("the file is not well-formed");
    return state.events;
}

}  // namespace veyra::bench
