#pragma once

// ONTAP file-access audit logs for the daemon's tests and the demo's feeder: the storage system's
// XML layout in its audit-log namespace, one Event element per line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::audit_log {

struct EventSpec {
    std::chrono::system_clock::time_point time;
    std::string event_id = "4663";  // 4656 open, 4663 access, 4659 delete intent, 4660 delete, 9999 rename
    std::string user = "alice";
    std::string object_name = "(vol1);/share/report.docx";
    std::string old_path;  // 9999 only
    std::string new_path;  // 9999 only
    std::string ip = "10.0.0.5";
    std::uint64_t handle = 1;       // part of the stored unique_id: distinct per event
    std::string access_mask = "1";  // hexadecimal: 1 reads data, 2 writes it
};

inline std::string event_name_of(std::string_view event_id) {
    if (event_id == "4656") return "Open Object";
    if (event_id == "4659") return "Delete Intent";
    if (event_id == "4660") return "Delete Object";
    if (event_id == "9999") return "Rename Object";
    return "Get Object Attributes";
}

// "2024-05-01T10:00:00.123456789Z": UTC with nanoseconds, as ONTAP writes it.
inline std::string system_time(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    const std::time_t t = seconds.count();
    std::tm utc{};
    gmtime_r(&t, &utc);
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%09lldZ", head, static_cast<long long>(nanos));
    return text;
}

inline std::string escape_xml(std::string_view text) {
    std::string out;
    for (const char c : text) {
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
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

inline std::string event_xml(const EventSpec& e) {
    std::string data = "<Data Name=\"SubjectIP\" IPVersion=\"4\">" + e.ip + "</Data>";
    data += "<Data Name=\"SubjectUserName\">" + escape_xml(e.user) + "</Data>";
    data += "<Data Name=\"SubjectDomainName\">CORP</Data><Data Name=\"ObjectServer\">Security</Data>";
    data += "<Data Name=\"ObjectType\">File</Data>";
    data += "<Data Name=\"HandleID\">" + std::to_string(e.handle) + "</Data>";
    if (e.event_id == "9999") {
        data += "<Data Name=\"OldPath\">" + escape_xml(e.old_path) + "</Data>";
        data += "<Data Name=\"NewPath\">" + escape_xml(e.new_path) + "</Data>";
    } else {
        data += "<Data Name=\"ObjectName\">" + escape_xml(e.object_name) + "</Data>";
    }
    data += "<Data Name=\"AccessMask\">" + escape_xml(e.access_mask) + "</Data><Data Name=\"SubjectPort\">49152</Data>";
    return "<Event><System><Provider Name=\"NetApp-Security-Auditing\" "
           "Guid=\"{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}\"/><EventID>" +
           e.event_id + "</EventID><EventName>" + event_name_of(e.event_id) +
           "</EventName><Version>101.3</Version><Source>CIFS</Source><Level>0</Level><Result>Audit "
           "Success</Result><TimeCreated SystemTime=\"" +
           system_time(e.time) +
           "\"/><Channel>Security</Channel><Computer>svm1/cluster1</Computer></System><EventData>" + data +
           "</EventData></Event>\n";
}

inline constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Events "
    "xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
inline constexpr std::string_view kTail = "</Events>\n";

// The whole document around the given Event lines.
inline std::string document(std::string_view event_lines) {
    std::string out(kHead);
    out += event_lines;
    out += kTail;
    return out;
}

// Writes the document beside the target and renames it into place, so a reader never sees half a file.
inline void write_atomically(const std::filesystem::path& path, std::string_view content) {
    std::string hidden = ".";  // appended, not concatenated: GCC 12 warns falsely on the latter at -O3
    hidden.append(path.filename().string()).append(".tmp");
    const auto temporary = path.parent_path() / hidden;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::filesystem::rename(temporary, path);
}

}  // namespace veyra::audit_log
