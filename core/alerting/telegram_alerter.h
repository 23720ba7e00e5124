#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/http_client.h"
#include "core/base/logging.h"
#include "core/base/monotonic_clock.h"
#include "core/base/time_text.h"

namespace veyra {

// The text fields that fill an alert template, in the order they are listed in logs.
using AlertData = std::vector<std::pair<std::string, std::string>>;

struct TelegramAlerterTestPeer;

// The chat an alert goes to: sent with the JSON kind it has in the configuration.
struct ChatId {
    std::string text;
    bool is_number = false;
    bool set = false;  // non-empty text, or a number other than 0

    Json json() const;
};

// The alerting.telegram section.
struct TelegramSettings {
    bool enabled = false;
    std::string bot_token;
    ChatId chat_id;
    std::vector<std::string> alert_levels = {"error", "warning", "ransomware"};
    WrittenNumber rate_limit_minutes = WrittenNumber::of(5);
    WrittenNumber max_alerts_per_hour = WrittenNumber::of(20);
    // After an unreachable service, alerts are skipped for this long instead of each waiting out a time-out.
    double retry_after_seconds = 30;
    std::string api_base_url = "https://api.telegram.org";  // without a trailing "/"

    static TelegramSettings read(const SectionReader& telegram);
    // The telegram object of an `alerting` section (absent: the defaults); throws ConfigError naming
    // every wrong key.
    static TelegramSettings from_alerting(const Json& alerting);
};

// Sends error, warning and ransomware alerts to a Telegram chat, within an hourly cap and a
// per-subject quiet period. Sends are synchronous; the configuration is fixed at construction and
// every operation is safe from any thread.
class TelegramAlerter {
public:
    // clock gives the times shown in alerts; monotonic measures the quiet period, the hour window
    // and the pause after an unreachable service; timeouts bound each request to the Bot API.
    explicit TelegramAlerter(TelegramSettings settings, std::shared_ptr<HttpClient> http = nullptr,
                             std::shared_ptr<const Clock> clock = system_clock(),
                             std::shared_ptr<const MonotonicClock> monotonic = monotonic_clock(),
                             HttpTimeouts timeouts = {});
    TelegramAlerter(const TelegramAlerter&) = delete;
    TelegramAlerter& operator=(const TelegramAlerter&) = delete;

    // As configured; read by the daemon and alertctl.
    bool enabled() const { return settings_.enabled; }
    // Enabled with a bot token and a chat.
    bool configured() const;

    // What became of one alert, for a caller that must know: Sent, Suppressed by the alerter's own
    // rules (levels, configuration, rate limits), or Failed and worth trying again later.
    enum class SendOutcome { Sent, Suppressed, Failed };

    void send_error_alert(std::string_view message, std::string_view source = "Veyra", std::string_view details = "");
    void send_warning_alert(std::string_view message, std::string_view source = "Veyra", std::string_view details = "");
    // Keys threat_type, file_path, user, host, detection_reason; a missing one counts as "Unknown".
    void send_ransomware_alert(const std::map<std::string, std::string>& threat_data);
    // The same sends, with the same log lines, telling their outcome. Only a rate-limit setting that
    // is not a number throws.
    SendOutcome deliver_error_alert(std::string_view message, std::string_view source, std::string_view details);
    SendOutcome deliver_warning_alert(std::string_view message, std::string_view source, std::string_view details);
    SendOutcome deliver_ransomware_alert(const std::map<std::string, std::string>& threat_data);
    bool test_connection();
    Json get_status() const;
    // How the alerts asked of this alerter ended, counted since it was built: "sent", "failed" (refused
    // or unreachable), "rate_limited", "skipped" (during the pause after an unreachable service) and
    // "disabled" (not enabled or not configured). The connection test is not an alert and not counted.
    std::map<std::string, std::int64_t> outcome_counts() const;

private:
    friend struct TelegramAlerterTestPeer;

    enum class Delivery { Delivered, Refused, Unreachable };
    enum class Outcome : std::size_t { Sent, Failed, RateLimited, Skipped, Disabled, Count };
    void count(Outcome outcome) { ++outcomes_[static_cast<std::size_t>(outcome)]; }
    std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(Outcome::Count)> outcomes_{};
    class Reservation;

    // The common send procedure; only an error of the rate-limit check escapes it.
    SendOutcome _send_alert(std::string_view alert_type, const AlertData& alert_data);
    // Waits until no unfinished send can change this alert's verdict, runs the rate-limit check and,
    // when the alert may go out, reserves its key.
    // A refusal by the pause after an unreachable service is a failure, not a suppression.
    bool reserve_locked(std::unique_lock<std::mutex>& lock, std::string_view alert_type, const std::string& key,
                        bool& paused);
    bool awaits_unfinished_send_locked(const std::string& key) const;
    // True when the alert may go out.
    bool _check_rate_limit_locked(std::string_view alert_type, const std::string& key);
    // After a delivered alert.
    void _update_rate_limit_tracking_locked(const std::string& key);
    // After a delivery attempt, from a send or the connection test.
    void note_delivery_locked(Delivery delivery);
    Delivery _send_telegram_message(const std::string& message);

    template <typename... Args>
    void log_line(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
        // Every line goes through the token mask, whatever its source.
        if (log_.enabled_for(level)) log_.log(level, masked(fmt::format(format, std::forward<Args>(args)...)));
    }
    std::string masked(std::string text) const;
    std::string send_url() const;
    bool level_enabled(std::string_view level) const;
    // The error and warning alerts: the same fields under their own type.
    SendOutcome send_message_alert(std::string_view alert_type, std::string_view message, std::string_view source,
                                   std::string_view details);
    std::string timestamp_now() const;

    // "ransomware:" + file_path, or type + ":" + the first 50 code points of message.
    static std::string alert_key(std::string_view alert_type, const AlertData& alert_data);
    // The template text filled with the values, each made safe inside its Markdown code span.
    static std::string fill_template(std::string_view template_text, const AlertData& alert_data);

    Logger& log_;
    const std::shared_ptr<HttpClient> http_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<const MonotonicClock> monotonic_;

    HttpTimeouts timeouts_;
    const std::map<std::string, std::string> templates_;
    const TelegramSettings settings_;
    const MonotonicClock::duration retry_after_;

    // Rate-limit state, guarded by mutex_; never held across a request.
    mutable std::mutex mutex_;
    std::condition_variable send_finished_;
    std::map<std::string, std::vector<MonotonicClock::time_point>> history_;
    std::int64_t hourly_count_ = 0;
    MonotonicClock::time_point last_hour_reset_;
    std::set<std::string> in_flight_;  // keys whose send has been allowed and not yet finished
    std::optional<MonotonicClock::time_point> skip_until_;
};

}  // namespace veyra
