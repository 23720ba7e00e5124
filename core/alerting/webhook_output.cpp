/*
 * Posts alerts as one JSON document to a configured URL, signed when a secret is set. Settings are
 * checked while they are read; delivery then filters the alerts by level, serializes those left,
 * sends them in one request and gives them all the outcome of that request. Texts from the
 * receiver or from an error are masked before they are logged, because they may repeat the URL or
 * the secret.
 */
#include "core/alerting/webhook_output.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>

#include "core/base/config.h"
#include "core/base/utf8.h"

namespace veyra {
namespace {

// The structured fields every alert object carries, null when the alert has none.
constexpr const char* kStructuredFields[] = {"file_path", "user",     "host",           "pattern",
                                             "rule",      "severity", "event_unique_id"};

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    // An empty search text matches at every position, so the loop below would not end. An unset
    // secret arrives here as such a text.
    if (what.empty()) return text;
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again.
    for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
        text.replace(pos, what.size(), with);
    return text;
}

// A receiver's answer shown in one line of bounded length.
std::string excerpt(const std::string& body) { return utf8_prefix(body, 200); }

}  // namespace

// A number out of range is reported and then set back to its default, so reading goes on and later
// keys are checked too. The URL is checked only when the output is enabled, which lets a disabled
// section leave it out.
WebhookSettings WebhookSettings::read(const SectionReader& section) {
    WebhookSettings settings;
    settings.enabled = section.flag("enabled", false);
    settings.url = section.text("url", "");
    if (const Json* secret = section.member("secret")) {
        if (secret->is_string())
            settings.secret = secret->get<std::string>();
        else
            section.wrong("secret", "a text", *secret, true);
    }
    settings.timeout_seconds = section.number("timeout_seconds", settings.timeout_seconds);
    // Written as a negated comparison because NaN fails every comparison: "<= 0" would let it
    // through. Infinity passes the first test and is stopped by the second.
    if (!(settings.timeout_seconds > 0) || !std::isfinite(settings.timeout_seconds)) {
        section.problem(fmt::format("'{}' must be positive, not {}", section.key_path("timeout_seconds"),
                                    settings.timeout_seconds));
        settings.timeout_seconds = WebhookSettings{}.timeout_seconds;
    }
    settings.levels = alert_levels_setting(section, "levels");
    settings.batch_size = section.whole_number("batch_size", settings.batch_size);
    if (settings.batch_size < 1) {
        section.problem(
            fmt::format("'{}' must be at least 1, not {}", section.key_path("batch_size"), settings.batch_size));
        settings.batch_size = WebhookSettings{}.batch_size;
    }
    // The URL may carry a token of its own, so it is never repeated in the message.
    if (settings.enabled && !is_https_or_loopback_http(settings.url))
        section.problem(fmt::format("'{}' must be https://, or http:// to a loopback host", section.key_path("url")));
    return settings;
}

WebhookSettings WebhookSettings::from_alerting(const Json& alerting) {
    return read_section<WebhookSettings>(find_member(alerting, "webhook"), "alerting.webhook");
}

// HMAC-SHA256 in lowercase hex: 32 digest bytes give 64 characters. The receiver must compute it
// over the raw body bytes, since parsing and reserializing the JSON can change them.
std::string webhook_signature(std::string_view secret, std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{length} * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: the byte 0xaf gives index 10, "a", then index 15, "f".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

WebhookOutput::WebhookOutput(WebhookSettings settings, std::shared_ptr<HttpClient> http)
    : settings_(std::move(settings)),
      http_(http ? std::move(http) : std::make_shared<HttpClient>()),
      log_(get_logger("AL")) {}

std::size_t WebhookOutput::batch_size() const { return static_cast<std::size_t>(settings_.batch_size); }

std::string WebhookOutput::body(std::span<const Alert* const> alerts) {
    Json list = Json::array();
    for (const Alert* alert : alerts) {
        Json item = Json::object();
        item["id"] = alert->id;
        item["type"] = alert->type;
        item["level"] = alert->level;
        item["source"] = alert->source;
        // The zero offset writes the time in UTC, whatever the zone of the host.
        item["time"] = iso_text(TimestampTz{alert->time.utc_micros, 0});
        item["title"] = alert->title;
        item["message"] = alert->message;
        for (const char* name : kStructuredFields) {
            const auto found = alert->fields.find(name);
            // The value is copied with its JSON type, so a number stays a number for the receiver.
            item[name] = found != alert->fields.end() ? *found : Json(nullptr);
        }
        list.push_back(std::move(item));
    }
    Json document = Json::object();
    document["alerts"] = std::move(list);
    // Invalid UTF-8 from an audit log becomes U+FFFD rather than costing the batch.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string WebhookOutput::shown(std::string text) const {
    text = replace_all(std::move(text), settings_.url, "<webhook url>");
    return replace_all(std::move(text), settings_.secret, "***");
}

std::vector<AlertOutcome> WebhookOutput::deliver(std::span<const Alert> alerts) {
    // Suppressed is the final answer for alerts whose level is not listed; the last loop
    // overwrites the others.
    std::vector<AlertOutcome> outcomes(alerts.size(), AlertOutcome::Suppressed);
    std::vector<const Alert*> sent;
    for (const Alert& alert : alerts)
        if (level_listed(settings_.levels, alert.level)) sent.push_back(&alert);
    if (sent.empty()) return outcomes;

    AlertOutcome outcome = AlertOutcome::Failed;
    try {
        // Serialized once, so the signature covers exactly the bytes that are posted.
        const std::string payload = body(sent);
        std::vector<std::string> headers;
        if (!settings_.secret.empty())
            headers.push_back("X-Veyra-Signature: sha256=" + webhook_signature(settings_.secret, payload));
        // Rounded to whole milliseconds: 2.5 seconds becomes 2500.
        const auto wait = std::chrono::milliseconds(std::llround(settings_.timeout_seconds * 1000));
        const HttpResult result = http_->post_json(settings_.url, payload, HttpTimeouts{wait, wait, wait}, headers);
        if (!result.is_response()) {
            log_.warning("🔄 Webhook unreachable, {} alerts kept for a retry: {}", sent.size(), shown(result.error));
        } else if (result.status >= 200 && result.status < 300) {
            outcome = AlertOutcome::Delivered;
            log_.info("✅ Webhook took {} alerts", sent.size());
        } else if (result.status >= 400 && result.status < 500 && result.status != 429) {
            // The same request would most likely be refused again, so a 404 ends here. A 429 only
            // asks for a slower pace and goes to the retry branch, as do 3xx and 5xx answers.
            outcome = AlertOutcome::GivenUp;
            log_.warning("⚠️ Webhook refused {} alerts with status {}; given up: {}", sent.size(), result.status,
                         shown(excerpt(result.body)));
        } else {
            log_.warning("🔄 Webhook answered {}, {} alerts kept for a retry", result.status, sent.size());
        }
    } catch (const std::exception& e) {
        log_.error("❌ Webhook delivery failed: {}", shown(e.what()));
    }
    // Repeats the level test that chose the alerts to send. With "error" and "warning" listed, a
    // batch of error, info, warning answered by 503 gives Failed, Suppressed, Failed.
    for (std::size_t i = 0; i < alerts.size(); ++i)
        if (level_listed(settings_.levels, alerts[i].level)) outcomes[i] = outcome;
    return outcomes;
}

}  // namespace veyra
