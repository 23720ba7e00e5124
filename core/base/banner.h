#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/logging.h"

namespace veyra {

// Three INFO lines framing a section of the daemon's log.
void log_session_header(const Logger& logger, std::string_view section_name);
void log_session_footer(const Logger& logger, std::string_view section_name, std::string_view status = "COMPLETED");
void log_subsection(const Logger& logger, std::string_view subsection_name);

// "📈 Stats: {events} events | {threats} threats | {rate}/sec | Up: {uptime}"
std::string stats_line(std::int64_t events, std::int64_t threats, double uptime_seconds);

}  // namespace veyra
