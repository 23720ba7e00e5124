/*
 * Sends alerts to a Telegram chat and holds back repeats and floods. The public send and deliver
 * methods check the level and gather the values; _send_alert then reserves the alert's key, fills
 * the template, posts it and records the result. The counters, the send history, the keys in
 * flight and the pause after an unreachable service share mutex_, which is released during the
 * HTTP request. A Reservation covers that gap: it keeps a second alert on the same subject waiting
 * until the first is decided. Methods ending in _locked need the caller to hold mutex_.
 */
#include "core/alerting/telegram_alerter.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>

#include "core/base/config.h"
#include "core/base/utf8.h"

namespace veyra {
namespace {

constexpr std::string_view kTokenMask = "***";
constexpr auto kHourWindow = std::chrono::hours(1);
// Far beyond any useful pause, and still far inside the clock's range when added to its reading.
constexpr double kLongestRetryAfterSeconds = 1e9;
// Telegram refuses messages longer than 4096 UTF-16 units; six values of this size and the
// template's own text stay below it, so a long path cannot get an alert refused.
constexpr std::size_t kValueUnitBudget = 600;

// The flag is needed because a line may be empty: testing the text for emptiness would lose the
// break after an empty first line.
std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string text;
    bool first = true;
    for (const auto line : lines) {
        if (!first) text += '\n';
        text += line;
        first = false;
    }
    return text;
}

// The keys are the alert types passed to _send_alert. Every placeholder must have a value of the
// same name in the data built by send_message_alert or deliver_ransomware_alert, or fill_template
// throws and the alert fails. Values stand between backticks, which is what code_span_safe relies
// on.
std::map<std::string, std::string> builtin_templates() {
    return {
        {"error", join_lines({"🚨 *VEYRA ERROR*", "", "🕐 Time: `{timestamp}`", "💥 Error: `{message}`",
                              "📂 Source: `{source}`", "🔍 Details: `{details}`"})},
        {"warning", join_lines({"⚠️ *VEYRA WARNING*", "", "🕐 Time: `{timestamp}`", "⚠️ Warning: `{message}`",
                                "📂 Source: `{source}`", "🔍 Details: `{details}`"})},
        {"ransomware", join_lines({"🛡️ *RANSOMWARE DETECTED!*", "", "🕐 Time: `{timestamp}`",
                                   "🦠 Threat: `{threat_type}`", "📁 File: `{file_path}`", "👤 User: `{user}`",
                                   "🖥️ Host: `{host}`", "🔍 Extension: `{reason}`"})},
    };
}

// Inside a legacy-Markdown code span only a backtick has meaning, and it cannot be escaped there:
// it becomes the look-alike U+02CB. The value is also cut to the size budget.
std::string code_span_safe(std::string_view value) {
    // Telegram's limit counts UTF-16 units, in which a character above U+FFFF, such as most emoji,
    // takes two.
    const auto units_of = [](char32_t cp) -> std::size_t { return cp > 0xFFFF ? 2 : 1; };
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < value.size();) total += units_of(decode_utf8(value, pos));
    // A value that must be cut gives up one more unit for the ellipsis. Of 700 letters 599 are
    // kept, and with the "…" the result is exactly 600 units.
    const std::size_t keep = total <= kValueUnitBudget ? total : kValueUnitBudget - 1;
    std::string out;
    out.reserve(value.size());
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < value.size();) {
        const char32_t cp = decode_utf8(value, pos);
        // Stops before a character that would not fit whole, so a two-unit character at the edge
        // is dropped, never split.
        if (units + units_of(cp) > keep) break;
        units += units_of(cp);
        append_utf8(out, cp == U'`' ? U'\u02CB' : cp);
    }
    if (keep < total) out += "…";
    return out;
}

// Returns the first match, or null when the name is absent, which differs from a present but empty
// value. The pointer is valid as long as the data it was given.
const std::string* field(const AlertData& data, std::string_view name) {
    for (const auto& [key, value] : data)
        if (key == name) return &value;
    return nullptr;
}

// 'text' as a Python-style quoted literal, so a value cannot break the log line it appears in.
std::string python_repr(std::string_view text) {
    // Double quotes are chosen when they avoid escaping: it's becomes "it's". If the text has both
    // kinds, single quotes are used and the inner ones get a backslash. Bytes from 0x80 up pass
    // unchanged, so UTF-8 text stays readable.
    const bool use_double = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
    const char quote = use_double ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7F)
            out += fmt::format("\\x{:02x}", byte);
        else
            out += c;
    }
    out += quote;
    return out;
}

std::string state_word(bool present) { return present ? "set" : "missing"; }

// The value is limited before the cast, since converting an oversized floating-point number to the
// clock's integer ticks would overflow.
MonotonicClock::duration retry_after(double seconds) {
    return std::chrono::duration_cast<MonotonicClock::duration>(
        std::chrono::duration<double>(std::min(seconds, kLongestRetryAfterSeconds)));
}

// Whole seconds, rounded up, so a pause that has not ended never reads as 0s.
long long seconds_up(MonotonicClock::duration span) { return std::chrono::ceil<std::chrono::seconds>(span).count(); }

}  // namespace

// is_number promises that the text is a JSON number, as read stores it. If it were not, the parse
// would throw, and _send_telegram_message would report the alert as refused.
Json ChatId::json() const { return is_number ? Json::parse(text) : Json(text); }

// Values of the wrong kind are recorded as problems and reading goes on, so one pass can find
// several. from_alerting is the caller that turns them into an exception.
TelegramSettings TelegramSettings::read(const SectionReader& telegram) {
    TelegramSettings settings;
    settings.enabled = telegram.flag("enabled", settings.enabled);
    if (const Json* token = telegram.member("bot_token")) {
        if (token->is_string())
            settings.bot_token = token->get<std::string>();
        else
            telegram.wrong("bot_token", "a text", *token, true);
    }
    if (const Json* chat = telegram.member("chat_id")) {
        if (chat->is_string() || chat->is_number()) {
            // A numeric id is kept as its JSON text together with a flag, so that ChatId::json can
            // send it as a number again and not as a string.
            settings.chat_id.text = chat->is_string() ? chat->get<std::string>() : chat->dump();
            settings.chat_id.is_number = chat->is_number();
            // configured() looks at this flag, not at the text.
            settings.chat_id.set = is_truthy(*chat);
        } else
            telegram.wrong("chat_id", "a text or a number", *chat);
    }
    settings.alert_levels = telegram.text_list("alert_levels", settings.alert_levels);
    // The rate limit works with the value of these numbers, while the log line uses their text and
    // get_status their json().
    settings.rate_limit_minutes = telegram.written_number("rate_limit_minutes", 5);
    settings.max_alerts_per_hour = telegram.written_number("max_alerts_per_hour", 20);
    const double default_retry_after = settings.retry_after_seconds;
    settings.retry_after_seconds = telegram.number("retry_after_seconds", default_retry_after);
    // The dereference below relies on the default not being negative: a negative value can then
    // have come only from the document, so the member exists.
    if (settings.retry_after_seconds < 0) {
        telegram.wrong("retry_after_seconds", "a number of seconds, 0 or above", *telegram.member("retry_after_seconds"));
        settings.retry_after_seconds = default_retry_after;
    }
    // Trailing slashes are removed because send_url adds its own before "bot".
    settings.api_base_url = telegram.text("api_base_url", settings.api_base_url);
    while (!settings.api_base_url.empty() && settings.api_base_url.back() == '/') settings.api_base_url.pop_back();
    return settings;
}

TelegramSettings TelegramSettings::from_alerting(const Json& alerting) {
    const SectionReader section(&alerting, "alerting");
    TelegramSettings settings = read(section.member_section("telegram"));
    // This must follow read, which fills in the problems that are raised here.
    section.throw_if_wrong();
    return settings;
}

// Holds an alert key reserved for one send; whatever ends the send gives the key back and wakes the
// alerts that wait on it.
class TelegramAlerter::Reservation {
public:
    Reservation(TelegramAlerter& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    // Only a failing mutex could throw here; ending the process then is right, as a key left reserved
    // would hold its alerts back for good.
    ~Reservation() { finish(std::nullopt); }  // NOLINT(bugprone-exception-escape)
    // A copy would give the same key back twice, the second time perhaps while another send holds
    // it.
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    // delivery: the outcome of the attempt, or nothing when no attempt was made.
    void finish(std::optional<Delivery> delivery) {
        // Only the first call has an effect. After _send_alert has finished with an outcome, the
        // destructor therefore does nothing; on an early exit it is the destructor that releases
        // the key.
        if (finished_) return;
        finished_ = true;
        {
            std::lock_guard lock(owner_.mutex_);
            // The history is updated before the key leaves in_flight_, all under one lock. A
            // waiting alert thus never sees the subject as neither under way nor sent, which would
            // let a duplicate through.
            if (delivery == Delivery::Delivered) owner_._update_rate_limit_tracking_locked(key_);
            if (delivery) owner_.note_delivery_locked(*delivery);
            owner_.in_flight_.erase(key_);
        }
        // All waiters are woken because they may wait for different keys or for the hourly cap.
        // The lock is released first, so they do not wake just to block on it.
        owner_.send_finished_.notify_all();
    }

private:
    TelegramAlerter& owner_;
    std::string key_;
    bool finished_ = false;
};

// A null client or clock is replaced by a default one, so tests can pass their own. Missing
// credentials are logged and do not throw; _send_alert later suppresses the alerts.
TelegramAlerter::TelegramAlerter(TelegramSettings settings, std::shared_ptr<HttpClient> http,
                                 std::shared_ptr<const Clock> clock, std::shared_ptr<const MonotonicClock> monotonic,
                                 HttpTimeouts timeouts)
    : log_(get_logger("TG")),
      http_(http ? std::move(http) : std::make_shared<HttpClient>()),
      clock_(clock ? std::move(clock) : system_clock()),
      monotonic_(monotonic ? std::move(monotonic) : monotonic_clock()),
      timeouts_(timeouts),
      templates_(builtin_templates()),
      settings_(std::move(settings)),
      retry_after_(retry_after(settings_.retry_after_seconds)) {
    // The first hourly window starts with the construction, not with the first alert.
    last_hour_reset_ = monotonic_->now();

    if (configured())
        log_line(LogLevel::Info, "✅ Telegram alerter initialized");
    else if (settings_.enabled)
        log_line(LogLevel::Warning, "⚠️ Telegram alerter enabled but missing bot_token or chat_id");
    else
        log_line(LogLevel::Info, "🔇 Telegram alerter disabled");
}

bool TelegramAlerter::configured() const {
    return settings_.enabled && !settings_.bot_token.empty() && settings_.chat_id.set;
}

bool TelegramAlerter::level_enabled(std::string_view level) const {
    for (const auto& listed : settings_.alert_levels)
        if (listed == level) return true;
    return false;
}

std::string TelegramAlerter::timestamp_now() const { return format_local(clock_->local_now(), "%Y-%m-%d %H:%M:%S"); }

// Replaces each occurrence of the bot token in a text. The token is part of the request URL, so
// error texts may contain it.
std::string TelegramAlerter::masked(std::string text) const {
    // An empty search text matches at every position, so the loop below would never end.
    if (settings_.bot_token.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(settings_.bot_token, pos)) != std::string::npos) {
        text.replace(pos, settings_.bot_token.size(), kTokenMask);
        // The search resumes behind the mask. Otherwise a token that itself occurs in the mask,
        // such as "*", would be found again without end.
        pos += kTokenMask.size();
    }
    return text;
}

std::string TelegramAlerter::send_url() const { return settings_.api_base_url + "/bot" + settings_.bot_token + "/sendMessage"; }

// This form discards the outcome. deliver_error_alert does the same work and returns it, for
// callers that decide on a retry.
void TelegramAlerter::send_error_alert(std::string_view message, std::string_view source, std::string_view details) {
    send_message_alert("error", message, source, details);
}

void TelegramAlerter::send_warning_alert(std::string_view message, std::string_view source, std::string_view details) {
    send_message_alert("warning", message, source, details);
}

TelegramAlerter::SendOutcome TelegramAlerter::deliver_error_alert(std::string_view message, std::string_view source,
                                                                  std::string_view details) {
    return send_message_alert("error", message, source, details);
}

TelegramAlerter::SendOutcome TelegramAlerter::deliver_warning_alert(std::string_view message, std::string_view source,
                                                                    std::string_view details) {
    return send_message_alert("warning", message, source, details);
}

TelegramAlerter::SendOutcome TelegramAlerter::send_message_alert(std::string_view alert_type, std::string_view message,
                                                                 std::string_view source, std::string_view details) {
    // A level left out of alert_levels drops the alert without a word.
    if (!level_enabled(alert_type)) return SendOutcome::Suppressed;
    // The names must match the placeholders of the error and warning templates. The time is that
    // of this call, even if the alert then waits for another send.
    return _send_alert(alert_type, {{"timestamp", timestamp_now()},
                             {"message", std::string(message)},
                             {"source", std::string(source)},
                             {"details", std::string(details)}});
}

void TelegramAlerter::send_ransomware_alert(const std::map<std::string, std::string>& threat_data) {
    deliver_ransomware_alert(threat_data);
}

TelegramAlerter::SendOutcome TelegramAlerter::deliver_ransomware_alert(
    const std::map<std::string, std::string>& threat_data) {
    // A missing key becomes "Unknown", so the template always has its values. Alerts without a
    // file_path therefore share the key "ransomware:Unknown" and one quiet period.
    const auto value_of = [&](const char* key) {
        const auto it = threat_data.find(key);
        return it == threat_data.end() ? std::string("Unknown") : it->second;
    };
    log_line(LogLevel::Info, "🔍 Attempting to send ransomware alert: {}", value_of("detection_reason"));
    if (!level_enabled("ransomware")) {
        std::string listed;
        for (const auto& level : settings_.alert_levels) listed += (listed.empty() ? "" : ", ") + python_repr(level);
        log_line(LogLevel::Warning, "⚠️ Ransomware not in alert_levels: [{}]", listed);
        return SendOutcome::Suppressed;
    }
    // The caller's detection_reason is renamed to reason here, the name the template uses.
    const AlertData data{{"timestamp", timestamp_now()},       {"threat_type", value_of("threat_type")},
                         {"file_path", value_of("file_path")}, {"user", value_of("user")},
                         {"host", value_of("host")},           {"reason", value_of("detection_reason")}};
    std::string shown;
    for (const auto& [name, value] : data)
        shown += (shown.empty() ? "" : ", ") + python_repr(name) + ": " + python_repr(value);
    // The outer doubled braces print as literal ones, so the line reads like {'user': 'ann'}.
    log_line(LogLevel::Info, "📊 Alert data prepared: {{{}}}", shown);
    return _send_alert("ransomware", data);
}

// Suppressed means that the alert is settled and needs no retry, Failed that a later attempt may
// succeed. Exceptions derived from std::exception and others are both caught around the send, so a
// caller sees them as Failed.
TelegramAlerter::SendOutcome TelegramAlerter::_send_alert(std::string_view alert_type, const AlertData& alert_data) {
    const std::string_view enabled_word = settings_.enabled ? "True" : "False";
    const std::string token_state = state_word(!settings_.bot_token.empty());
    const std::string chat_state = state_word(settings_.chat_id.set);
    log_line(LogLevel::Info, "🔄 _send_alert called: type={}, enabled={}, bot_token={}, chat_id={}", alert_type,
             enabled_word, token_state, chat_state);
    if (!configured()) {
        log_line(LogLevel::Warning, "⚠️ Alert not sent - enabled: {}, bot_token: {}, chat_id: {}", enabled_word,
                 token_state, chat_state);
        count(Outcome::Disabled);
        return SendOutcome::Suppressed;
    }
    const std::string key = alert_key(alert_type, alert_data);
    {
        std::unique_lock lock(mutex_);
        bool paused = false;
        // A pause passes, so it counts as a failure worth retrying; the rate limit drops the alert
        // for good. The block ends here to release the lock before the slow request.
        if (!reserve_locked(lock, alert_type, key, paused)) return paused ? SendOutcome::Failed : SendOutcome::Suppressed;
    }
    // Declared outside the try block, so the key goes back on every way out below, whether by
    // return or by exception.
    Reservation reservation(*this, key);
    try {
        const auto found = templates_.find(std::string(alert_type));
        if (found == templates_.end()) {
            log_line(LogLevel::Error, "❌ No template for alert type: {}", alert_type);
            // A retry would miss the template again, so the alert is not reported as failed. No
            // attempt was made, and the reservation leaves the history and the pause alone.
            return SendOutcome::Suppressed;
        }
        const Delivery delivery = _send_telegram_message(fill_template(found->second, alert_data));
        // Called at once, before logging, so that waiting alerts can go on as soon as the outcome
        // is known.
        reservation.finish(delivery);
        count(delivery == Delivery::Delivered ? Outcome::Sent : Outcome::Failed);
        if (delivery == Delivery::Delivered) {
            log_line(LogLevel::Info, "✅ Sent {} alert to Telegram", alert_type);
            return SendOutcome::Sent;
        }
        log_line(LogLevel::Error, "❌ Failed to send {} alert to Telegram", alert_type);
    } catch (const std::exception& e) {
        log_line(LogLevel::Error, "❌ Error sending {} alert: {}", alert_type, e.what());
    } catch (...) {
        log_line(LogLevel::Error, "❌ Error sending {} alert: {}", alert_type, "unknown error");
    }
    return SendOutcome::Failed;
}

std::map<std::string, std::int64_t> TelegramAlerter::outcome_counts() const {
    // The order must follow the Outcome enumeration, since the position is the index into
    // outcomes_. A new outcome without a name here would leave a null pointer.
    static constexpr std::array<const char*, static_cast<std::size_t>(Outcome::Count)> kNames = {
        "sent", "failed", "rate_limited", "skipped", "disabled"};
    std::map<std::string, std::int64_t> counts;
    // Outcomes that never happened are left out of the map. The counters are read one after
    // another without the lock, so they may not all stem from the same moment.
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (const std::int64_t n = outcomes_[i].load(); n > 0) counts[kNames[i]] = n;
    return counts;
}

// Returns true with the key in in_flight_, which the caller must then release through a
// Reservation. On false nothing is reserved, and paused tells a pause from the rate limit. The
// wait gives up the lock while it sleeps, so state read before the call may be outdated after it.
bool TelegramAlerter::reserve_locked(std::unique_lock<std::mutex>& lock, std::string_view alert_type,
                                     const std::string& key, bool& paused) {
    // Sends run outside the lock, so an alert whose verdict hangs on one still under way waits for
    // it: four threads racing on one subject still send once, and a failed send lets the next try.
    send_finished_.wait(lock, [&] { return !awaits_unfinished_send_locked(key); });
    // Checked before the pause, so a repeat of a recent alert is suppressed even while Telegram is
    // unreachable and is not handed back for a retry.
    if (!_check_rate_limit_locked(alert_type, key)) {
        count(Outcome::RateLimited);
        return false;
    }
    if (skip_until_) {
        const auto now = monotonic_->now();
        if (now < *skip_until_) {
            log_line(LogLevel::Warning, "⚠️ Telegram unreachable, {} alert skipped (next attempt in {}s)",
                     alert_type, seconds_up(*skip_until_ - now));
            count(Outcome::Skipped);
            paused = true;
            return false;
        }
        // The pause is over, and this alert tries the service again. If that fails too,
        // note_delivery_locked starts a new pause.
        skip_until_.reset();
    }
    in_flight_.insert(key);
    return true;
}

bool TelegramAlerter::awaits_unfinished_send_locked(const std::string& key) const {
    if (in_flight_.contains(key)) return true;
    if (in_flight_.empty()) return false;
    // The cap decides only when the sends under way could fill it.
    const double cap = settings_.max_alerts_per_hour.value;
    const auto sent = static_cast<double>(hourly_count_);
    // With a cap of 20, 18 sent and two under way, an alert waits, because both may succeed and
    // fill the cap; with one under way it goes on. Once 20 are sent there is no wait, as the rate
    // check refuses at once.
    return sent < cap && sent + static_cast<double>(in_flight_.size()) >= cap;
}

// Checks the hourly cap first, then the quiet period of the key. It changes state only by dropping
// what has expired; a send is recorded after it succeeded, in _update_rate_limit_tracking_locked.
bool TelegramAlerter::_check_rate_limit_locked(std::string_view alert_type, const std::string& key) {
    const auto now = monotonic_->now();
    // The window is fixed, not sliding: it restarts at the first check made more than an hour
    // after the last restart, and the count then begins at 0.
    if (now - last_hour_reset_ > kHourWindow) {
        hourly_count_ = 0;
        last_hour_reset_ = now;
    }
    const double cap = settings_.max_alerts_per_hour.value;
    // A cap of 0 refuses every alert, since 0 >= 0 holds from the start.
    if (static_cast<double>(hourly_count_) >= cap) {
        log_line(LogLevel::Warning, "⚠️ Hourly alert limit reached ({})", settings_.max_alerts_per_hour.text);
        return false;
    }
    // In floating point so that no setting, however large, can overflow the arithmetic.
    const double period_seconds = settings_.rate_limit_minutes.value * 60;
    // With 5 minutes the period is 300 seconds: a send 299 seconds ago is inside, one exactly 300
    // seconds ago is not. A setting of 0 turns the quiet period off.
    const auto inside_period = [&](MonotonicClock::time_point sent) {
        return std::chrono::duration<double>(now - sent).count() < period_seconds;
    };
    bool recent = false;
    if (const auto it = history_.find(key); it != history_.end()) {
        std::erase_if(it->second, [&](MonotonicClock::time_point sent) { return !inside_period(sent); });
        recent = !it->second.empty();
        // An empty list is removed with its key, so the map does not collect subjects that have
        // gone quiet.
        if (!recent) history_.erase(it);
    }
    if (recent) {
        log_line(LogLevel::Debug, "🔇 Rate limited: {} alert sent recently (key: {}...)", alert_type,
                 utf8_prefix(key, 50));
        return false;
    }
    log_line(LogLevel::Debug, "✅ Rate limit check passed for: {}...", utf8_prefix(key, 50));
    return true;
}

// Reached from Reservation::finish after a delivery, so failed attempts use up neither the hourly
// cap nor the quiet period.
void TelegramAlerter::_update_rate_limit_tracking_locked(const std::string& key) {
    const auto now = monotonic_->now();
    ++hourly_count_;
    history_[key].push_back(now);
    // Keys whose times have all left the quiet period carry nothing; dropping them here keeps the
    // map as small as the sends of one quiet period in a daemon that runs for months.
    const double period_seconds = settings_.rate_limit_minutes.value * 60;
    // Drops a key when none of its times is inside the period. The key just added stays unless the
    // period is 0, where no time counts as inside.
    std::erase_if(history_, [&](const auto& entry) {
        return std::none_of(entry.second.begin(), entry.second.end(), [&](MonotonicClock::time_point sent) {
            return std::chrono::duration<double>(now - sent).count() < period_seconds;
        });
    });
}

void TelegramAlerter::note_delivery_locked(Delivery delivery) {
    if (delivery == Delivery::Delivered) {
        // A success shows that the service is back, so a pause set by a parallel send ends early.
        skip_until_.reset();
        return;
    }
    // A status answers at once; only a service that cannot be reached costs the caller its time-outs,
    // and an attack's burst of alerts must not pay them one by one.
    if (delivery != Delivery::Unreachable || retry_after_ <= MonotonicClock::duration::zero()) return;
    // Counted from the moment the failure is known, so the time spent waiting for the time-outs
    // does not shorten the pause. A setting of 0 returns above and never pauses.
    skip_until_ = monotonic_->now() + retry_after_;
    log_line(LogLevel::Warning, "⚠️ Telegram unreachable: alerts are skipped for the next {}s",
             seconds_up(retry_after_));
}

// Makes one attempt and sorts its result: Delivered for status 200, Unreachable when no response
// came, Refused for the rest. The distinction matters because Unreachable alone starts a pause. It
// touches no shared state and must be called without mutex_, as the request may last as long as
// its time-outs.
TelegramAlerter::Delivery TelegramAlerter::_send_telegram_message(const std::string& message) {
    try {
        log_line(LogLevel::Info, "🌐 Sending HTTP request to Telegram API...");
        const std::string url = send_url();
        // The URL carries the bot token, so it must not travel unencrypted to another host. The
        // check comes before the body is built, and nothing is sent when it fails.
        if (!is_https_or_loopback_http(url)) {
            log_line(LogLevel::Error, "❌ Unexpected error sending to Telegram: {}",
                     fmt::format("api_base_url '{}' refused: only https:// is allowed, plain http:// only for a "
                                 "loopback host",
                                 settings_.api_base_url));
            return Delivery::Refused;
        }
        Json body = Json::object();
        body["chat_id"] = settings_.chat_id.json();
        body["text"] = message;
        // Selects the legacy Markdown that the templates and code_span_safe are written for.
        // Another mode has other escaping rules, so the three must change together.
        body["parse_mode"] = "Markdown";
        body["disable_web_page_preview"] = true;
        // Invalid UTF-8 in a value becomes U+FFFD rather than costing the alert.
        const std::string payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
        const HttpResult result = http_->post_json(url, payload, timeouts_);
        if (!result.is_response()) {
            log_line(LogLevel::Error, "❌ Network error sending to Telegram: {}", result.error);
            return Delivery::Unreachable;
        }
        // Any other status, such as 429 for too many requests, is an answer from a reachable
        // service and therefore counts as Refused.
        if (result.status == 200) {
            log_line(LogLevel::Info, "✅ Telegram API response: {}", result.status);
            return Delivery::Delivered;
        }
        log_line(LogLevel::Error, "❌ Telegram API error: {} - {}", result.status, result.body);
        return Delivery::Refused;
    } catch (const std::exception& e) {
        log_line(LogLevel::Error, "❌ Unexpected error sending to Telegram: {}", e.what());
        return Delivery::Refused;
    }
}

// Bypasses the levels, the reservation and the rate limit, so a test neither uses up the hourly
// cap nor appears in the outcome counts.
bool TelegramAlerter::test_connection() {
    try {
        if (!configured()) {
            log_line(LogLevel::Warning, "⚠️ Telegram not configured");
            return false;
        }
        // The time is joined into a temporary string that join_lines sees through a view; it lives
        // until the end of this statement, and the returned text is a copy.
        const std::string message = join_lines(
            {"🧪 *VEYRA NOTIFICATION*", "", "🕐 Time: `" + timestamp_now() + "`", "✅ Telegram alerting is working!"});
        // The test always tries, whatever pause is running, and its outcome informs the alerts after it.
        const Delivery delivery = _send_telegram_message(message);
        {
            std::lock_guard lock(mutex_);
            note_delivery_locked(delivery);
        }
        if (delivery == Delivery::Delivered) {
            log_line(LogLevel::Info, "✅ Telegram test message sent successfully");
            return true;
        }
        log_line(LogLevel::Error, "❌ Telegram test message failed");
        return false;
    } catch (const std::exception& e) {
        log_line(LogLevel::Error, "❌ Error testing Telegram connection: {}", e.what());
        return false;
    }
}

Json TelegramAlerter::get_status() const {
    Json status = Json::object();
    status["enabled"] = settings_.enabled;
    // The token and the chat are reported as present or not, without their values.
    status["bot_configured"] = !settings_.bot_token.empty();
    status["chat_configured"] = settings_.chat_id.set;
    status["alert_levels"] = settings_.alert_levels;
    {
        // hourly_count_ changes while alerts are sent, so it needs the lock; the settings are read
        // without it.
        std::lock_guard lock(mutex_);
        status["hourly_count"] = hourly_count_;
    }
    status["rate_limit_minutes"] = settings_.rate_limit_minutes.json();
    status["max_alerts_per_hour"] = settings_.max_alerts_per_hour.json();
    return status;
}

// Alerts with equal keys count as one subject for the quiet period. A ransomware alert is
// identified by its whole path; the others by type and the start of the message, so two errors
// that differ only in source or details are treated as repeats.
std::string TelegramAlerter::alert_key(std::string_view alert_type, const AlertData& alert_data) {
    if (alert_type == "ransomware") {
        const std::string* path = field(alert_data, "file_path");
        return "ransomware:" + (path ? *path : std::string());
    }
    const std::string* message = field(alert_data, "message");
    return std::string(alert_type) + ":" + utf8_prefix(message ? *message : std::string(), 50);
}

// Copies the template and replaces each {name} by its cleaned value: "User: `{user}`" with user
// ann gives "User: `ann`".
std::string TelegramAlerter::fill_template(std::string_view template_text, const AlertData& alert_data) {
    std::string out;
    std::size_t pos = 0;
    while (pos < template_text.size()) {
        const std::size_t open = template_text.find('{', pos);
        // Without an opening brace close takes the same npos, so the single test below covers both
        // a missing and an unclosed brace. The remaining text is then copied as it stands.
        const std::size_t close = open == std::string_view::npos ? open : template_text.find('}', open);
        if (close == std::string_view::npos) {
            out.append(template_text.substr(pos));
            break;
        }
        out.append(template_text.substr(pos, open - pos));
        const std::string_view name = template_text.substr(open + 1, close - open - 1);
        const std::string* value = field(alert_data, name);
        // The exception reaches _send_alert, which logs it and reports the alert as failed; a
        // half-filled message is never sent.
        if (!value) throw std::runtime_error(fmt::format("missing template field '{}'", name));
        out += code_span_safe(*value);
        // The search goes on in the template and never looks at inserted text, so a value that
        // contains "{user}" is shown literally.
        pos = close + 1;
    }
    return out;
}

}  // namespace veyra
