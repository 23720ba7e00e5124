/*
 * Hands a batch of alerts to the Telegram alerter one at a time and turns each verdict into the
 * outcome the output interface reports. The alerter is fetched once per batch through the supplied
 * function, and each alert's level then picks the send. Outcomes come back in the order of the
 * alerts, one for each.
 */
#include "core/alerting/telegram_output.h"

#include <map>
#include <string>

#include "core/alerting/telegram_alerter.h"

namespace veyra {
namespace {

// A string comes back without its JSON quotes; another value comes back as JSON text, so the
// number 5 reads "5". Absent and null both give the fallback.
std::string text_field(const Json& fields, const char* name, std::string_view fallback) {
    const auto found = fields.find(name);
    if (found == fields.end() || found->is_null()) return std::string(fallback);
    return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace

TelegramOutput::TelegramOutput(std::function<std::shared_ptr<TelegramAlerter>()> alerter)
    : alerter_(std::move(alerter)) {}

std::vector<AlertOutcome> TelegramOutput::deliver(std::span<const Alert> alerts) {
    std::vector<AlertOutcome> outcomes;
    outcomes.reserve(alerts.size());
    // Holding the shared pointer keeps this alerter alive until the batch ends, even if its owner
    // replaces it meanwhile.
    const std::shared_ptr<TelegramAlerter> alerter = alerter_ ? alerter_() : nullptr;
    for (const Alert& alert : alerts)
        outcomes.push_back(alerter ? deliver_one(*alerter, alert) : AlertOutcome::Failed);
    return outcomes;
}

AlertOutcome TelegramOutput::deliver_one(TelegramAlerter& alerter, const Alert& alert) {
    using Outcome = TelegramAlerter::SendOutcome;
    Outcome outcome = Outcome::Failed;
    try {
        if (alert.level == "ransomware") {
            // The alerter's own map: a key that is absent reads as "Unknown" there.
            std::map<std::string, std::string> threat;
            for (const char* name : {"threat_type", "file_path", "user", "host", "detection_reason"})
                if (const auto found = alert.fields.find(name); found != alert.fields.end() && found->is_string())
                    threat[name] = found->get<std::string>();
            outcome = alerter.deliver_ransomware_alert(threat);
        } else if (alert.level == "error") {
            outcome = alerter.deliver_error_alert(alert.message, alert.source, text_field(alert.fields, "details", ""));
        } else if (alert.level == "warning") {
            outcome = alerter.deliver_warning_alert(alert.message, alert.source, text_field(alert.fields, "details", ""));
        } else {
            // Suppressed rather than Failed, since a level with no Telegram send would gain
            // nothing from a retry.
            return AlertOutcome::Suppressed;
        }
    } catch (const std::exception& e) {
        // Only a rate-limit setting that is not a number gets here; the alerter names it.
        get_logger("TG").error("❌ Error sending {} alert: {}", alert.level, e.what());
        // Caught per alert, so the rest of the batch still gets its own outcomes.
        return AlertOutcome::Failed;
    }
    switch (outcome) {
        case Outcome::Sent: return AlertOutcome::Delivered;
        case Outcome::Suppressed: return AlertOutcome::Suppressed;
        case Outcome::Failed: return AlertOutcome::Failed;
    }
    return AlertOutcome::Failed;
}

}  // namespace veyra
