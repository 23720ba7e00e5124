#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/alerting/alert_output.h"
#include "core/base/http_client.h"
#include "core/base/logging.h"

namespace veyra {

// The alerting.webhook settings.
struct WebhookSettings {
    bool enabled = false;
    std::string url;     // https://, or http:// to a loopback host
    std::string secret;  // when set, the body is signed with it
    double timeout_seconds = 10;
    std::vector<std::string> levels = default_alert_levels();
    std::int64_t batch_size = 100;

    // Reads the `webhook` member of the alerting section (absent or null: the defaults). Throws
    // ConfigError naming the key when a value has the wrong kind, or when an enabled webhook has a
    // URL that is neither https:// nor http:// to a loopback host.
    static WebhookSettings read(const SectionReader& section);
    static WebhookSettings from_alerting(const Json& alerting);
};

// The hex HMAC-SHA256 of body under secret, as the signature header carries it.
std::string webhook_signature(std::string_view secret, std::string_view body);

// POSTs alerts as {"alerts": [...]} to one URL. A 2xx answer delivers the batch; a 4xx other than
// 429 gives it up (the receiver will never take it); anything else is tried again later.
class WebhookOutput final : public AlertOutput {
public:
    WebhookOutput(WebhookSettings settings, std::shared_ptr<HttpClient> http);

    std::string_view name() const override { return "webhook"; }
    std::size_t batch_size() const override;
    std::vector<AlertOutcome> deliver(std::span<const Alert> alerts) override;

    // The request body for these alerts.
    static std::string body(std::span<const Alert* const> alerts);

private:
    // Text from the transport or the receiver with the URL and the secret taken out.
    std::string shown(std::string text) const;

    WebhookSettings settings_;
    std::shared_ptr<HttpClient> http_;
    Logger& log_;
};

}  // namespace veyra
