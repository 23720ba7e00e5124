/*
 * Builds audit logs whose content follows from the event number alone, so a test can work out what
 * any event must hold and gets the same text on every run.
 */
#include "support/audit_log.h"

#include <fmt/format.h>

namespace veyra::testing {

std::string numbered_event_xml(int i) {
    // Divisibility by 3 is tested first: 0 and 15 give report_ names, 5 gives plan_5.xlsx and 7
    // gives notes_7.txt.
    const std::string file = i % 3 == 0   ? fmt::format("report_{}.docx.locky", i)
                             : i % 5 == 0 ? fmt::format("plan_{}.xlsx", i)
                                          : fmt::format("notes_{}.txt", i);
    // Doubled braces come out single, and the tab is written as a character reference that the
    // reader has to decode. Event 3661 is stamped 11:01:01 with 670 milliseconds; the hour stays
    // valid up to event 50399. Every seventh event has a zero fraction.
    return fmt::format(
        R"(<Event><System><Provider Name="NetApp-Security-Auditing" Guid="{{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}}"/>)"
        R"(<EventID>4663</EventID><EventName>Get Object Attributes</EventName><Version>101.3</Version>)"
        R"(<Source>CIFS</Source><Level>0</Level><TimeCreated SystemTime="2024-05-01T{:02d}:{:02d}:{:02d}.{:06d}Z"/>)"
        R"(<Channel>Security</Channel><Computer>svm1/cluster1</Computer><ComputerUUID>u-{}</ComputerUUID></System>)"
        R"(<EventData><Data Name="SubjectIP">10.0.{}.{}</Data><Data Name="SubjectUserName">us&#9;er "{}" \ é</Data>)"
        R"(<Data Name="SubjectPort">{}</Data><Data Name="ObjectType">File</Data><Data Name="HandleID">h{}</Data>)"
        R"(<Data Name="ObjectName">(vol1);/share/dept{}/{}</Data><Data Name="FileSize">{}</Data></EventData></Event>)",
        10 + i / 3600, (i / 60) % 60, i % 60, i % 7 == 0 ? 0 : 1000 * (i % 997), i, i % 256, 1 + i % 250, i, 40000 + i,
        i, i % 4, file, i * 17);
}

// The default namespace on the root covers the events inside it, so they carry none themselves. An
// empty list still gives a well-formed log.
std::string audit_log_xml(const std::vector<std::string>& events) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
    for (const auto& event : events) xml += event + "\n";
    return xml + "</Events>\n";
}

std::string audit_log_xml(int count) {
    std::vector<std::string> events;
    for (int i = 0; i < count; ++i) events.push_back(numbered_event_xml(i));
    return audit_log_xml(events);
}

}  // namespace veyra::testing
