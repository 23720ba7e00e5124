#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/alerting/alert_output.h"
#include "core/settings/settings.h"

namespace veyra {

class HttpClient;
class TelegramAlerter;

// The delivery worker's outputs, built from the settings in this one place: each enabled output in
// a fixed order (telegram, webhook, syslog). A further kind of output is one more entry here. Throws
// ConfigError when an output's section is wrong.
std::vector<std::unique_ptr<AlertOutput>> build_alert_outputs(
    const Settings& settings, std::function<std::shared_ptr<TelegramAlerter>()> telegram,
    std::shared_ptr<HttpClient> http);

}  // namespace veyra
