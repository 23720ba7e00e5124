/*
 * Renders one metrics snapshot in two forms: the Prometheus text format and a JSON health report.
 * Both work on a snapshot handed to them and take no lock, so all their figures belong to the same
 * moment. The Prometheus text is built by appending to one string, family by family. The health
 * verdict rests only on the age of the last cycle and on the database; the state of the sources is
 * reported beside it but does not change it.
 */
#include "daemon/metrics_exposition.h"

#include <fmt/format.h>

#include <cmath>

#include "core/base/time_text.h"

namespace veyra {
namespace {

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// Collects the text in one buffer. Call family once before the samples of that name, because the
// format wants the HELP and TYPE lines ahead of them and a family's lines kept together. Names and
// help texts are written as they come, so they must hold no line break or backslash; only label
// values are escaped.
class Exposition {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    // Writes one line, such as veyra_findings_total{source="a",rule="b",severity="c"} 3. The
    // labels are views, so the strings behind them must live until the call returns.
    void sample(std::string_view name, const Labels& labels, double value) {
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (i > 0) out_ += ',';
                out_ += fmt::format("{}=\"{}\"", labels[i].first, prometheus_label_value(labels[i].second));
            }
            out_ += '}';
        }
        out_ += ' ';
        out_ += number(value);
        out_ += '\n';
    }
    void sample(std::string_view name, double value) { sample(name, {}, value); }
    // Moves the buffer out, so this is the last call on the object.
    std::string take() { return std::move(out_); }

    // Infinity and NaN are spelled out because fmt would write them as inf and nan, not in the
    // format's own spelling. Other values get the shortest digits that read back as the same
    // double, so 0.05 stays 0.05.
    static std::string number(double value) {
        if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
        if (std::isnan(value)) return "NaN";
        return fmt::format("{}", value);
    }

private:
    std::string out_;
};

// Exact up to 2^53; larger counts are rounded to the nearest double.
double as_number(std::int64_t value) { return static_cast<double>(value); }

// The per-source counters and gauges, one family at a time.
template <typename Value>
void per_source(Exposition& out, const MetricsSnapshot& metrics, std::string_view name, std::string_view type,
                std::string_view help, Value value) {
    // The header is written even when no source has a value, so the family stays visible with no
    // samples.
    out.family(name, type, help);
    for (const auto& [source, entry] : metrics.sources)
        if (const std::optional<double> v = value(entry)) out.sample(name, {{"source", source}}, *v);
}

}  // namespace

// Escapes the three characters that would end or break a quoted label value. One pass over the
// input means that an added backslash is never escaped again: a"b becomes a\"b, and a line break
// becomes a backslash and the letter n, keeping the sample on one line.
std::string prometheus_label_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string prometheus_text(const MetricsSnapshot& metrics, const ProcessStats& process, std::string_view version) {
    Exposition out;
    // Turns a pointer to an integer member into the reader that per_source calls for each source.
    // The result is always present, so a source that has stored nothing still shows 0.
    const auto counter = [](std::int64_t SourceMetrics::*field) {
        return [field](const SourceMetrics& s) { return std::optional<double>(as_number(s.*field)); };
    };
    per_source(out, metrics, "veyra_events_stored_total", "counter", "New audit events stored, per source.",
               counter(&SourceMetrics::events_stored));
    per_source(out, metrics, "veyra_events_skipped_total", "counter",
               "Audit events read again that were not newer than the newest stored one, per source.",
               counter(&SourceMetrics::events_skipped));
    per_source(out, metrics, "veyra_ransomware_events_total", "counter",
               "Stored audit events whose file name matched a ransomware pattern, per source.",
               counter(&SourceMetrics::ransomware_events));
    per_source(out, metrics, "veyra_source_read_bytes_total", "counter", "Bytes of audit file parsed, per source.",
               counter(&SourceMetrics::read_bytes));
    per_source(out, metrics, "veyra_source_malformed_events_total", "counter",
               "Audit events that could not be read and were left out, per source.",
               counter(&SourceMetrics::malformed_events));
    per_source(out, metrics, "veyra_source_newest_event_timestamp_seconds", "gauge",
               "Time of the newest audit event stored for the source by this process, in seconds since the epoch.",
               [](const SourceMetrics& s) -> std::optional<double> {
                   if (!s.newest_event_micros) return std::nullopt;
                   // Microseconds to seconds with the fraction kept: 1,500,000 becomes 1.5.
                   return static_cast<double>(*s.newest_event_micros) / 1e6;
               });
    per_source(out, metrics, "veyra_source_up", "gauge", "1 when the last cycle read the source without failure.",
               [](const SourceMetrics& s) {
                   // An absent last_state is not equal to Ok, so a source without a turn reads 0,
                   // as do Missing and Failed.
                   return std::optional<double>(s.last_state == SourceTurn::State::Ok ? 1 : 0);
               });
    per_source(out, metrics, "veyra_source_mounted", "gauge",
               "1 when the source's share is mounted, 0 when not; absent for a source without a managed mount.",
               [](const SourceMetrics& s) -> std::optional<double> {
                   if (!s.mounted) return std::nullopt;
                   return *s.mounted ? 1 : 0;
               });

    // Written by hand instead of through per_source because a source has one sample for each pair
    // of rule and severity it has met. A pair with no findings so far has no sample.
    out.family("veyra_findings_total", "counter", "Threat findings stored, per source, rule and severity.");
    for (const auto& [source, entry] : metrics.sources)
        for (const auto& [key, count] : entry.findings)
            out.sample("veyra_findings_total", {{"source", source}, {"rule", key.first}, {"severity", key.second}},
                       as_number(count));

    out.family("veyra_cycle_duration_seconds", "histogram", "Duration of the processing cycles.");
    // The histogram keeps each bucket's own count, but the format wants each bucket to include all
    // smaller ones: own counts of 2, 0 and 3 are written as 2, 2 and 5.
    std::int64_t cumulative = 0;
    for (std::size_t i = 0; i < DurationHistogram::kBounds.size(); ++i) {
        cumulative += metrics.cycle_duration.counts[i];
        const std::string bound = Exposition::number(DurationHistogram::kBounds[i]);
        out.sample("veyra_cycle_duration_seconds_bucket", {{"le", bound}}, as_number(cumulative));
    }
    // Taken from count and not from the running sum, which lacks the durations above the last
    // bound. The format requires this bucket to equal the _count sample.
    out.sample("veyra_cycle_duration_seconds_bucket", {{"le", "+Inf"}}, as_number(metrics.cycle_duration.count));
    out.sample("veyra_cycle_duration_seconds_sum", metrics.cycle_duration.sum);
    out.sample("veyra_cycle_duration_seconds_count", as_number(metrics.cycle_duration.count));

    out.family("veyra_cycles_total", "counter", "Processing cycles completed.");
    out.sample("veyra_cycles_total", as_number(metrics.cycles_total));
    out.family("veyra_database_up", "gauge", "1 when the database answered at the end of the last cycle.");
    out.sample("veyra_database_up", metrics.database_up ? 1 : 0);
    out.family("veyra_patterns_loaded", "gauge", "Ransomware file-name patterns in the classification cache.");
    out.sample("veyra_patterns_loaded", as_number(metrics.patterns_loaded));
    out.family("veyra_pattern_update_last_success_timestamp_seconds", "gauge",
               "Time of the last successful pattern list update, in seconds since the epoch.");
    // Without a successful update there is a header but no sample; a 0 would read as an update in
    // 1970.
    if (metrics.pattern_update_last_success)
        out.sample("veyra_pattern_update_last_success_timestamp_seconds", *metrics.pattern_update_last_success);
    out.family("veyra_alerts_total", "counter", "Alerts by output and outcome.");
    for (const auto& [key, count] : metrics.alerts)
        out.sample("veyra_alerts_total", {{"output", key.first}, {"outcome", key.second}}, as_number(count));
    out.family("veyra_alert_outbox_pending", "gauge",
               "Alert outbox rows not yet delivered or given up for at least one enabled output.");
    // An absent count gives no sample, since 0 would claim that nothing is waiting.
    if (metrics.alert_outbox_pending)
        out.sample("veyra_alert_outbox_pending", as_number(*metrics.alert_outbox_pending));
    out.family("veyra_build_info", "gauge", "Always 1; the version of the running veyrad is its label.");
    out.sample("veyra_build_info", {{"version", version}}, 1);

    const auto process_metric = [&](std::string_view name, std::string_view type, std::string_view help,
                                    const std::optional<double>& value) {
        // Unlike the families above, a process figure that could not be had loses its header too.
        if (!value) return;
        out.family(name, type, help);
        out.sample(name, *value);
    };
    process_metric("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                   process.resident_memory_bytes);
    process_metric("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                   process.virtual_memory_bytes);
    process_metric("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                   process.cpu_seconds);
    process_metric("process_open_fds", "gauge", "Number of open file descriptors.", process.open_fds);
    process_metric("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                   process.start_time_seconds);
    return out.take();
}

// Takes two clocks for two kinds of time. Ages of things this process did are measured on the
// steady clock, which a change of the system time does not move; event times are seconds since the
// epoch and can only be compared with the wall clock.
HealthReport health_report(const MetricsSnapshot& metrics, std::chrono::steady_clock::time_point now,
                           std::chrono::system_clock::time_point wall_now) {
    const auto seconds_since = [&](std::chrono::steady_clock::time_point then) {
        return std::chrono::duration<double>(now - then).count();
    };
    const double wall_seconds = std::chrono::duration<double>(wall_now.time_since_epoch()).count();

    HealthReport report;
    // The 0 before the first cycle is only a filler: cycle_recent is false then, and the body
    // shows null instead.
    const double cycle_age = metrics.last_cycle_end ? seconds_since(*metrics.last_cycle_end) : 0.0;
    // With an interval of 10 seconds, a last cycle 30 seconds old still counts as recent and one
    // 31 seconds old does not.
    const bool cycle_recent = metrics.last_cycle_end && cycle_age <= 3 * metrics.interval_seconds;
    report.healthy = cycle_recent && metrics.database_up;

    Json body = Json::object();
    body["status"] = report.healthy ? "healthy" : "unhealthy";
    // Empty exactly when the report is healthy: each condition that can fail adds its own reason,
    // and a late cycle and a silent database are both listed.
    std::vector<std::string> reasons;
    if (!metrics.last_cycle_end)
        reasons.emplace_back("no processing cycle has ended yet");
    else if (!cycle_recent)
        reasons.push_back(fmt::format("the last cycle ended {:.0f} seconds ago, more than three intervals", cycle_age));
    if (!metrics.database_up)
        reasons.push_back(metrics.database_error.empty() ? "the database did not answer"
                                                         : "the database did not answer: " + metrics.database_error);
    body["reasons"] = reasons;
    body["database_up"] = metrics.database_up;
    body["cycles"] = metrics.cycles_total;
    body["interval_seconds"] = metrics.interval_seconds;
    // Values not known are written as null and not left out, so a reader finds the same keys every
    // time.
    body["last_cycle_seconds_ago"] = metrics.last_cycle_end ? Json(cycle_age) : Json(nullptr);

    Json sources = Json::array();
    for (const auto& [name, entry] : metrics.sources) {
        Json source = Json::object();
        source["name"] = name;
        // Stays "waiting" only while last_state is absent, as an empty optional equals none of the
        // three states.
        std::string state = "waiting";
        if (entry.last_state == SourceTurn::State::Ok) state = "ok";
        if (entry.last_state == SourceTurn::State::Missing) state = "missing";
        if (entry.last_state == SourceTurn::State::Failed) state = "failed";
        source["state"] = state;
        source["mounted"] = entry.mounted ? Json(*entry.mounted) : Json(nullptr);
        if (entry.newest_event_micros) {
            source["newest_event"] = iso_text(TimestampTz{*entry.newest_event_micros, 0});
            // The age of the newest stored event, so it also grows while a source is merely quiet.
            // It turns negative when the event's time lies ahead of this machine's clock.
            source["lag_seconds"] = wall_seconds - static_cast<double>(*entry.newest_event_micros) / 1e6;
        } else {
            source["newest_event"] = nullptr;
            source["lag_seconds"] = nullptr;
        }
        // Counts from the moment of storing, not from the event's own time: an hour-old event
        // stored just now gives about 0 here but a lag of about 3600.
        source["seconds_since_last_new_event"] =
            entry.last_new_event ? Json(seconds_since(*entry.last_new_event)) : Json(nullptr);
        source["events_stored"] = entry.events_stored;
        source["last_error"] = entry.last_error.empty() ? Json(nullptr) : Json(entry.last_error);
        sources.push_back(std::move(source));
    }
    body["sources"] = std::move(sources);
    report.body = std::move(body);
    return report;
}

}  // namespace veyra
