#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/http_client.h"
#include "core/base/logging.h"
#include "core/base/time_text.h"

namespace veyra {

// The text fields that fill an alert template, in the order they are listed in logs.
using AlertData = std::vector<std::pair<std::string, std::string>>;

// Sends error, warning and ransomware alerts to a Telegram chat, within an hourly cap and a
// per-subject quiet period. Sends are synchronous and serialised per alerter.
class TelegramAlerter {
public:
    // alerting: the `alerting` section of the configuration document (may be empty or absent).
    // Throws ConfigError when a key holds a value of the wrong kind.
    explicit TelegramAlerter(const Json& alerting, std::shared_ptr<HttpClient> http = nullptr,
                             std::shared_ptr<const Clock> clock = system_clock());

    bool enabled = false;  // as configured; read by the daemon and alertctl

    void send_error_alert(std::string_view message, std::string_view source = "Veyra", std::string_view details = "");
    void send_warning_alert(std::string_view message, std::string_view source = "Veyra", std::string_view details = "");
    // Keys threat_type, file_path, user, host, detection_reason; a missing one counts as "Unknown".
    void send_ransomware_alert(const std::map<std::string, std::string>& threat_data);
    bool test_connection();
    Json get_status() const;

    // The common send procedure; only an error of the rate-limit check escapes it.
    void _send_alert(std::string_view alert_type, const AlertData& alert_data);
    // With the mutex held: true when the alert may go out. Throws when a limit setting is not a number.
    bool _check_rate_limit(std::string_view alert_type, const AlertData& alert_data);
    // With the mutex held, after a delivered alert.
    void _update_rate_limit_tracking(std::string_view alert_type, const AlertData& alert_data);
    bool _send_telegram_message(const std::string& message);

    // "ransomware:" + file_path, or type + ":" + the first 50 code points of message.
    static std::string alert_key(std::string_view alert_type, const AlertData& alert_data);
    // The template text filled with the values, each made safe inside its Markdown code span.
    static std::string fill_template(std::string_view template_text, const AlertData& alert_data);

    // A copy of the per-key send times, for inspection.
    std::map<std::string, std::vector<LocalDateTime>> alert_history() const;
    std::int64_t hourly_count() const { return hourly_count_.load(); }
    bool configured() const;

    std::map<std::string, std::string> templates;

private:
    template <typename... Args>
    void log_line(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
        // Every line goes through the token mask, whatever its source.
        if (log_.enabled_for(level)) log_.log(level, masked(fmt::format(format, std::forward<Args>(args)...)));
    }
    std::string masked(std::string text) const;
    std::string send_url() const;
    bool level_enabled(std::string_view level) const;
    // The error and warning alerts: the same fields under their own type.
    void send_message_alert(std::string_view alert_type, std::string_view message, std::string_view source,
                            std::string_view details);
    std::string timestamp_now() const;

    Logger& log_;
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<const Clock> clock_;

    std::string bot_token_;
    Json chat_id_;
    std::vector<std::string> alert_levels_;
    Json rate_limit_minutes_;   // converted at each check, so a bad value surfaces there
    Json max_alerts_per_hour_;
    std::string api_base_url_;
    HttpTimeouts timeouts_;

    mutable std::recursive_mutex mutex_;
    std::map<std::string, std::vector<LocalDateTime>> history_;
    std::atomic<std::int64_t> hourly_count_{0};  // read by get_status without the mutex
    LocalDateTime last_hour_reset_;
};

}  // namespace veyra
