/*
 * Turns ransomware findings into snapshots on the storage system. deliver hands alerts one by one
 * to deliver_one, which suppresses those that do not trigger, gives up old ones and calls protect
 * for each configured volume. protect skips volumes already handled, lets take do the lookup,
 * create and job wait under one deadline, and reports the result through raise. last_taken_ and
 * done_ are the state kept between calls: the first limits how often a volume is protected, the
 * second lets a retry resume a half-failed finding. No lock guards them, so deliver and carry_over
 * must not overlap.
 */
#include "core/alerting/snapshot_output.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/base/utf8.h"

namespace veyra {
namespace {

constexpr std::size_t kMaxComment = 255;  // the storage system's limit on a snapshot comment
constexpr std::int64_t kMicrosPerHour = 3'600'000'000;
constexpr std::int64_t kMicrosPerMinute = 60'000'000;

// An absent field and one that is not a string both read as empty, so callers need a single test.
std::string field_text(const Alert& alert, std::string_view key) {
    const auto found = alert.fields.find(key);
    return found != alert.fields.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A snapshot name holds letters, digits, "_", "-" and "." only; anything else in a source's name
// becomes "_".
std::string name_part(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // The cast is needed because isalnum is undefined for negative values, and the 0x80 bound
        // keeps out letters a locale may add. It works byte by byte: "fs 1/é" becomes "fs_1___",
        // since é is two bytes in UTF-8.
        if (!(std::isalnum(byte) && byte < 0x80) && c != '_' && c != '-' && c != '.') c = '_';
    }
    return out;
}

// The format receives year, month, day, hour, minute and second in that order. It is checked at
// run time, so a mistake in it throws instead of failing the build. Fractions of a second are
// dropped.
std::string utc_text(TimestampTz time, const char* format) {
    const CivilTime t = civil_from_micros(time.utc_micros);
    return fmt::format(fmt::runtime(format), t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string or_unknown(const std::string& text) { return text.empty() ? std::string("unknown") : text; }

}  // namespace

std::unique_ptr<SnapshotOutput> create_snapshot_output(const ResponseSettings& settings) {
    if (!settings.active()) return nullptr;
    Logger& log = get_logger("RS");
    if (!settings.ontap.verify_tls)
        log.warning("⚠️ response.ontap.verify_tls is false: the storage system's certificate is not checked");
    if (settings.dry_run) log.warning("🧪 response.dry_run is on: snapshots are logged, not taken");
    return std::make_unique<SnapshotOutput>(settings, nullptr);
}

// client_ must read settings_.ontap, not the parameter, which has been moved from by then. This
// relies on settings_ being declared before client_.
SnapshotOutput::SnapshotOutput(ResponseSettings settings, std::shared_ptr<const HttpClient> http,
                               std::shared_ptr<const Clock> clock,
                               std::shared_ptr<const MonotonicClock> monotonic, SnapshotTiming timing)
    : settings_(std::move(settings)),
      client_(settings_.ontap, std::move(http), timing.job_poll_interval),
      clock_(clock ? std::move(clock) : system_clock()),
      monotonic_(monotonic ? std::move(monotonic) : monotonic_clock()),
      timing_(timing),
      log_(get_logger("RS")) {}

std::string SnapshotOutput::snapshot_name(const std::string& prefix, const std::string& source, TimestampTz time) {
    return fmt::format("{}-{}-{}", name_part(prefix), name_part(source),
                       utc_text(time, "{:04}{:02}{:02}T{:02}{:02}{:02}Z"));
}

// The type is tested first, so the snapshot_taken and snapshot_failed alerts sent by raise yield
// no rule although they carry a "rule" field, and cannot trigger another snapshot.
std::string SnapshotOutput::rule_of(const Alert& alert) {
    if (alert.type != "threat_finding" && alert.type != "ransomware_detected") return {};
    std::string rule = field_text(alert, "rule");
    if (rule.empty()) rule = field_text(alert, "detection_rule");
    // A match of the pattern list carries no rule of its own.
    if (rule.empty() && alert.type == "ransomware_detected") rule = "ransomware_pattern";
    return rule;
}

// A non-empty on_rules decides alone, by exact name, and the threat type is then ignored. With an
// empty list a threat_finding needs the threat type "ransomware" in any letter case, while
// ransomware_detected needs nothing more.
bool SnapshotOutput::triggers(const Alert& alert, const SourceResponse& response) {
    const std::string rule = rule_of(alert);
    if (rule.empty()) return false;
    if (!response.on_rules.empty())
        return std::find(response.on_rules.begin(), response.on_rules.end(), rule) != response.on_rules.end();
    return alert.type == "ransomware_detected" || lower_ascii(field_text(alert, "threat_type")) == "ransomware";
}

void SnapshotOutput::carry_over(AlertOutput& previous) {
    // An output of another kind has no such state, so this one then keeps its own.
    const auto* old = dynamic_cast<const SnapshotOutput*>(&previous);
    if (old == nullptr) return;
    last_taken_ = old->last_taken_;
    done_ = old->done_;
}

std::vector<AlertOutcome> SnapshotOutput::deliver(std::span<const Alert> alerts) {
    std::vector<AlertOutcome> outcomes;
    outcomes.reserve(alerts.size());
    for (const Alert& alert : alerts) {
        // Failed until deliver_one returns, so an exception counts as a failure of this alert and
        // the loop goes on to the next.
        AlertOutcome outcome = AlertOutcome::Failed;
        try {
            outcome = deliver_one(alert);
        } catch (const std::exception& e) {
            log_.error("❌ Snapshot response failed: {}", e.what());
        }
        // Any outcome but Failed ends the retries of this alert, so its entries in done_ are no
        // longer needed; without this the set would keep growing.
        if (outcome != AlertOutcome::Failed)
            std::erase_if(done_, [&](const auto& entry) { return entry.first == alert.id; });
        outcomes.push_back(outcome);
    }
    return outcomes;
}

AlertOutcome SnapshotOutput::deliver_one(const Alert& alert) {
    const auto source = settings_.sources.find(alert.source);
    if (source == settings_.sources.end() || !triggers(alert, source->second)) return AlertOutcome::Suppressed;
    const SourceResponse& response = source->second;
    // The limit is inclusive: with 60 minutes, an age of exactly 3,600,000,000 microseconds still
    // gets its snapshot. The wall clock is used because the alert's time may predate this process.
    const std::int64_t age = clock_->utc_now().utc_micros - alert.time.utc_micros;
    if (age > timing_.recent.count() * kMicrosPerMinute) {
        log_.warning("⚠️ Snapshot of {}:{} after {} given up: the finding is older than {} minutes", response.svm,
                     fmt::join(response.volumes, ","), rule_of(alert), timing_.recent.count());
        return AlertOutcome::GivenUp;
    }
    bool failed = false;
    bool taken = false;
    for (const auto& volume : response.volumes) {
        switch (protect(alert, response, volume)) {
            case VolumeResult::Taken: taken = true; break;
            case VolumeResult::Failed: failed = true; break;
            case VolumeResult::Limited: break;
        }
    }
    // One failed volume makes the whole finding fail even if others were taken, so that it is
    // tried again. When all were limited, nothing was done and the alert is suppressed.
    if (failed) return AlertOutcome::Failed;
    return taken ? AlertOutcome::Delivered : AlertOutcome::Suppressed;
}

SnapshotOutput::VolumeResult SnapshotOutput::protect(const Alert& alert, const SourceResponse& response,
                                                     const std::string& volume) {
    // This must come before the interval check. If volume a was taken and b failed, the retry
    // finds a here; the interval would otherwise report a as Limited.
    if (done_.count({alert.id, volume})) return VolumeResult::Taken;
    const std::string key = response.svm + ":" + volume;
    const auto now = monotonic_->now();
    // With 60 minutes, a volume protected 59 minutes ago is limited and one protected exactly 60
    // minutes ago is not. An interval of 0 never limits.
    if (const auto last = last_taken_.find(key);
        last != last_taken_.end() && now - last->second < std::chrono::minutes(response.min_interval_minutes))
        return VolumeResult::Limited;

    const std::string rule = rule_of(alert);
    const std::string user = or_unknown(field_text(alert, "user"));
    const std::string name = snapshot_name(response.name_prefix, alert.source, clock_->utc_now());
    if (settings_.dry_run) {
        log_.warning("🧪 Dry run: snapshot {} of {} would be taken after {} by {}", name, key, rule, user);
    } else {
        try {
            take(alert, response, volume, name);
        } catch (const std::exception& e) {
            const std::string line = fmt::format("❌ Snapshot of {} failed: {}", key, e.what());
            // The text is passed as an argument, not as the format, so braces in an error message
            // are harmless.
            log_.error("{}", line);
            raise(alert, "snapshot_failed", "error", "❌ Snapshot failed", line,
                  Json{{"svm", response.svm}, {"volume", volume}, {"reason", e.what()}});
            return VolumeResult::Failed;
        }
        const std::string line = fmt::format("📸 Snapshot {} of {} taken after {} by {}", name, key, rule, user);
        log_.warning("{}", line);
        raise(alert, "snapshot_taken", "warning", "📸 Snapshot taken", line,
              Json{{"svm", response.svm}, {"volume", volume}, {"snapshot", name}});
    }
    // The clock is read again because take may have run for a long time; the interval counts from
    // its end. A dry run gets here too, so it follows the same limits, while a failure leaves both
    // records untouched.
    last_taken_[key] = monotonic_->now();
    done_.insert({alert.id, volume});
    return VolumeResult::Taken;
}

void SnapshotOutput::take(const Alert& alert, const SourceResponse& response, const std::string& volume,
                          const std::string& name) {
    const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(settings_.ontap.timeout_seconds));
    // One deadline is shared by the three client calls, so time spent on the lookup is missing
    // from the job wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string uuid = client_.volume_uuid(response.svm, volume, deadline);

    Json snapshot = Json::object();
    snapshot["name"] = name;
    snapshot["comment"] = utf8_prefix(fmt::format("Veyra: {} by {} on {}", rule_of(alert),
                                                  or_unknown(field_text(alert, "user")),
                                                  or_unknown(field_text(alert, "file_path"))),
                                      kMaxComment);
    if (response.expiry_hours > 0) {
        // Fractions of an hour count: 1.5 hours become 5,400,000,000 microseconds.
        const auto micros = static_cast<std::int64_t>(response.expiry_hours * static_cast<double>(kMicrosPerHour));
        snapshot["expiry_time"] =
            utc_text(TimestampTz{clock_->utc_now().utc_micros + micros, 0}, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z");
    }
    std::optional<std::string> job;
    try {
        job = client_.create_snapshot(uuid, snapshot, deadline);
    } catch (const OntapError&) {
        // The kept UUID may name a volume that was since deleted and made again.
        client_.forget_volume(response.svm, volume);
        throw;
    }
    // A returned job means the snapshot is still being made, so success is reported after the
    // wait. Without a job the create call was enough.
    if (job) client_.wait_for_job(*job, deadline);
}

void SnapshotOutput::raise(const Alert& finding, std::string type, std::string level, std::string title,
                           std::string message, Json fields) const {
    // Until connect_alerts has supplied a callback there is nowhere to send the alert, and the log
    // line written by protect stands alone.
    if (!raise_) return;
    fields["rule"] = rule_of(finding);
    fields["user"] = field_text(finding, "user");
    fields["file_path"] = field_text(finding, "file_path");
    raise_(Alert{0, std::move(type), std::move(level), finding.source, clock_->utc_now(), std::move(title),
                        std::move(message), std::move(fields)});
}

}  // namespace veyra
