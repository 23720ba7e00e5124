#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace veyra {

class AuditEventSink;
class Logger;

// The first bytes of every Windows XML Event Log (EVTX) file.
inline constexpr std::string_view kEvtxSignature{"ElfFile\0", 8};

// Whether the file begins with the EVTX signature; false when it cannot be read.
bool has_evtx_signature(const std::filesystem::path& path);

// A file that cannot be opened as an event log; what() says why.
class EvtxReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the records of an EVTX file in file order, each record's XML going to the sink as one Event
// element of the Windows form, exactly as an Event element of an XML file would. A damaged chunk costs
// its own records only: a WARNING on `log` names it, and the chunks before and after it are read.
// Recovered (deleted) records are never read. Throws EvtxReadError when the file is no event log.
void read_evtx_events(const std::filesystem::path& path, AuditEventSink& sink, const Logger& log);

}  // namespace veyra
