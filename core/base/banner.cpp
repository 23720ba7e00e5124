/*
 * Frames parts of the log with ruled lines and builds a one-line summary of counts. The log
 * functions build a rule once through repeat and write it above and below a title, while
 * stats_line only returns its text.
 */
#include "core/base/banner.h"

#include <algorithm>

#include "core/base/time_text.h"

namespace veyra {
namespace {

std::string repeat(std::string_view unit, int count) {
    std::string out;
    // Sized in bytes, not characters: "─" takes three in UTF-8, so 50 of them reserve 150.
    out.reserve(unit.size() * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

}  // namespace

void log_session_header(const Logger& logger, std::string_view section_name) {
    const std::string rule = repeat("=", 70);
    logger.info("{}", rule);
    logger.info("🔄 SECTION: {}", section_name);
    logger.info("{}", rule);
}

void log_session_footer(const Logger& logger, std::string_view section_name, std::string_view status) {
    const std::string rule = repeat("-", 70);
    logger.info("{}", rule);
    logger.info("✅ {}: {}", section_name, status);
    logger.info("{}", rule);
}

void log_subsection(const Logger& logger, std::string_view subsection_name) {
    const std::string rule = repeat("─", 50);
    logger.info("{}", rule);
    logger.info("📋 {}", subsection_name);
    logger.info("{}", rule);
}

std::string stats_line(std::int64_t events, std::int64_t threats, double uptime_seconds) {
    // Uptime below one second counts as one, so zero never divides: 30 events in 0.2 seconds give
    // 30.0/sec.
    const double rate = static_cast<double>(events) / std::max(uptime_seconds, 1.0);
    return fmt::format("📈 Stats: {} events | {} threats | {:.1f}/sec | Up: {}", events, threats, rate,
                       uptime_text(uptime_seconds));
}

}  // namespace veyra
