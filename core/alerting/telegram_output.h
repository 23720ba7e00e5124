#pragma once

#include <functional>
#include <memory>

#include "core/alerting/alert_output.h"

namespace veyra {

class TelegramAlerter;

// The alerter behind the output interface: its templates, levels, rate limits, log lines and pause
// after an unreachable service, unchanged. An alert its limits refuse is suppressed; one it could not
// get through is tried again later.
class TelegramOutput final : public AlertOutput {
public:
    // alerter: the alerter in use at each call (the daemon replaces it when its settings change);
    // may return null, and then every alert waits.
    explicit TelegramOutput(std::function<std::shared_ptr<TelegramAlerter>()> alerter);

    std::string_view name() const override { return "telegram"; }
    std::vector<AlertOutcome> deliver(std::span<const Alert> alerts) override;

private:
    AlertOutcome deliver_one(TelegramAlerter& alerter, const Alert& alert);

    std::function<std::shared_ptr<TelegramAlerter>()> alerter_;
};

}  // namespace veyra
