#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/alerting/alert_output.h"
#include "core/alerting/ontap_client.h"
#include "core/alerting/response_settings.h"
#include "core/base/logging.h"
#include "core/base/monotonic_clock.h"
#include "core/base/time_text.h"

namespace veyra {

// The waits of the snapshot response.
struct SnapshotTiming {
    std::chrono::milliseconds job_poll_interval{1'000};
    std::chrono::minutes recent{60};  // a finding older than this is given up
};

// Protects the volumes of a source when one of its triggering findings arrives: a snapshot of each
// configured volume on the storage system, at most one per volume in min_interval_minutes. Driven
// by the alert delivery worker, so it acts only on committed findings, is tried again with its
// back-off after a failure and still acts after a restart; a finding older than `recent` is given up.
// Every other alert is suppressed. Each snapshot taken or failed is logged and raised as an alert of
// its own through what connect_alerts gave.
class SnapshotOutput;

// The snapshot response the settings ask for, or null when no source has a response section. Logs a
// WARNING when the storage system's certificate goes unchecked and when the response is a dry run,
// so each start says so.
std::unique_ptr<SnapshotOutput> create_snapshot_output(const ResponseSettings& settings);

class SnapshotOutput final : public AlertOutput {
public:
    // http: null builds one from the settings.
    SnapshotOutput(ResponseSettings settings, std::shared_ptr<const HttpClient> http,
                   std::shared_ptr<const Clock> clock = system_clock(),
                   std::shared_ptr<const MonotonicClock> monotonic = nullptr, SnapshotTiming timing = {});

    std::string_view name() const override { return "snapshot"; }
    std::vector<AlertOutcome> deliver(std::span<const Alert> alerts) override;
    void connect_alerts(const std::function<void(Alert)>& raise) override { raise_ = raise; }
    // The volumes protected lately and those done for a half-failed finding stay so.
    void carry_over(AlertOutput& previous) override;

    // The snapshot name for a source at a time: "{prefix}-{source}-{YYYYMMDDTHHMMSSZ}".
    static std::string snapshot_name(const std::string& prefix, const std::string& source, TimestampTz time);
    // The rule an alert reports, or empty when it reports no finding.
    static std::string rule_of(const Alert& alert);
    // Whether the alert is a finding that the source's response acts on.
    static bool triggers(const Alert& alert, const SourceResponse& response);

private:
    enum class VolumeResult { Taken, Limited, Failed };

    AlertOutcome deliver_one(const Alert& alert);
    VolumeResult protect(const Alert& alert, const SourceResponse& response, const std::string& volume);
    void take(const Alert& alert, const SourceResponse& response, const std::string& volume, const std::string& name);
    void raise(const Alert& finding, std::string type, std::string level, std::string title, std::string message,
               Json fields) const;

    ResponseSettings settings_;
    OntapClient client_;
    std::function<void(Alert)> raise_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<const MonotonicClock> monotonic_;
    SnapshotTiming timing_;
    Logger& log_;
    // When each "svm:volume" was last protected, for min_interval_minutes.
    std::map<std::string, MonotonicClock::time_point> last_taken_;
    // The volumes already protected for an alert whose other volumes failed, so a retry skips them.
    std::set<std::pair<std::int64_t, std::string>> done_;
};

}  // namespace veyra
