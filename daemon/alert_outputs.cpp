#include "daemon/alert_outputs.h"

#include "core/alerting/syslog_output.h"
#include "core/alerting/telegram_output.h"
#include "core/alerting/webhook_output.h"
#include "core/base/config.h"

namespace veyra {

std::vector<std::unique_ptr<AlertOutput>> build_alert_outputs(
    const Json& alerting, std::function<std::shared_ptr<TelegramAlerter>()> telegram,
    std::shared_ptr<HttpClient> http) {
    std::vector<std::unique_ptr<AlertOutput>> outputs;
    // The Telegram output follows the alerter's own switch, as the alerter did before it had a worker.
    const Json* telegram_enabled = find_member(section(alerting, "telegram"), "enabled");
    if (telegram_enabled != nullptr && is_truthy(*telegram_enabled))
        outputs.push_back(std::make_unique<TelegramOutput>(std::move(telegram)));
    if (WebhookSettings webhook = WebhookSettings::from_alerting(alerting); webhook.enabled)
        outputs.push_back(std::make_unique<WebhookOutput>(std::move(webhook), std::move(http)));
    if (SyslogSettings syslog = SyslogSettings::from_alerting(alerting); syslog.enabled)
        outputs.push_back(std::make_unique<SyslogOutput>(std::move(syslog)));
    return outputs;
}

}  // namespace veyra
