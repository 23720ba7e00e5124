#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/json_text.h"
#include "daemon/daemon_metrics.h"
#include "daemon/process_stats.h"

namespace veyra {

// A label value as the Prometheus text format writes it: backslash, double quote and line feed escaped.
std::string prometheus_label_value(std::string_view text);

// The whole /metrics page in the Prometheus text exposition format.
std::string prometheus_text(const MetricsSnapshot& metrics, const ProcessStats& process, std::string_view version);

// The analysis follows Json's assertions into its noexcept members, which throw nothing here.
struct HealthReport {  // NOLINT(bugprone-exception-escape)
    bool healthy = false;
    Json body;
};

// Healthy when a cycle ended within three intervals of now and the database answered at its end.
// The body lists each source with its state, newest event, lag, last error and the seconds since
// its last new event.
HealthReport health_report(const MetricsSnapshot& metrics, std::chrono::steady_clock::time_point now,
                           std::chrono::system_clock::time_point wall_now);

}  // namespace veyra
