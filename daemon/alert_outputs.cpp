#include "daemon/alert_outputs.h"

#include "core/alerting/snapshot_output.h"
#include "core/alerting/syslog_output.h"
#include "core/alerting/telegram_output.h"
#include "core/alerting/webhook_output.h"

namespace veyra {

std::vector<std::unique_ptr<AlertOutput>> build_alert_outputs(
    const Settings& settings, std::function<std::shared_ptr<TelegramAlerter>()> telegram,
    std::shared_ptr<HttpClient> http) {
    std::vector<std::unique_ptr<AlertOutput>> outputs;
    // The Telegram output follows the alerter's own switch (a flag is never wrong); the alerter's other
    // keys are the alerter's to judge, as they were before it had a worker.
    if (settings.telegram.as_read().enabled) outputs.push_back(std::make_unique<TelegramOutput>(std::move(telegram)));
    if (const WebhookSettings& webhook = settings.webhook.get(); webhook.enabled)
        outputs.push_back(std::make_unique<WebhookOutput>(webhook, std::move(http)));
    if (const SyslogSettings& syslog = settings.syslog.get(); syslog.enabled)
        outputs.push_back(std::make_unique<SyslogOutput>(syslog));
    // Last: a snapshot may wait on the storage system's job, and the alerts come first.
    if (auto snapshot = create_snapshot_output(settings.response.get())) outputs.push_back(std::move(snapshot));
    return outputs;
}

}  // namespace veyra
