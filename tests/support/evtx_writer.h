#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veyra::testing {

// One element of an event as both an EVTX record and its XML twin carry it.
struct EvtxElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::optional<std::string> text;  // absent: no character content
    std::vector<EvtxElement> children;
};

// An ONTAP file-access event in the Windows event layout: a System section (Provider, EventID,
// EventName, Version, Source, Level, TimeCreated, Channel, Computer, ComputerUUID) and an EventData
// section holding the given Data name/value pairs in order.
EvtxElement ontap_event(const std::string& event_id, const std::string& event_name, const std::string& system_time,
                        const std::vector<std::pair<std::string, std::string>>& data);

// The bytes of an EVTX file holding the events as records numbered from 1, in as many chunks as they
// need: the file header and chunk headers with their CRC-32 checksums, each record's Event element
// written as binary XML inline (element and attribute names defined where they are used, values as
// UTF-16 texts), as the format's public description lays them out.
std::string evtx_file_bytes(const std::vector<EvtxElement>& events);
void write_evtx_file(const std::filesystem::path& path, const std::vector<EvtxElement>& events);

// The same events as an XML document in the Windows event schema namespace: what the storage system
// writes when told to write XML.
std::string evtx_twin_xml(const std::vector<EvtxElement>& events);

// Where chunk `index` begins in a file written above.
constexpr std::size_t evtx_chunk_offset(std::size_t index) { return 4096 + index * 65536; }

}  // namespace veyra::testing
