#pragma once

#include <string>
#include <vector>

namespace veyra::testing {

// One event of an ONTAP audit log (in the log's namespace), number i: stamped 2024-05-01T10:00:00Z plus i
// seconds, HandleID "h{i}"; every third names a .locky file, every fifth one whose name holds "plan", and
// its user name carries a tab, a quote, a backslash and a non-ASCII letter.
std::string numbered_event_xml(int i);

// A whole log holding the given events.
std::string audit_log_xml(const std::vector<std::string>& events);
// A whole log of numbered events 0 .. count-1.
std::string audit_log_xml(int count);

}  // namespace veyra::testing
