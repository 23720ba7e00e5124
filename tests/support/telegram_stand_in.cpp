/*
 * Imitates sendMessage closely enough to test what a client sends and how it copes with refusals
 * and silence. A request is counted on arrival, then passes the chosen behaviour, the queued
 * answers, the token check and the text checks, in that order, and the first that applies gives
 * the answer. The Markdown parser removes the markup, so the length limit is measured on what a
 * reader would see. The test and the handler share the behaviour, queue and counter under one
 * mutex, which is not held while a request is stalled.
 */
#include "support/telegram_stand_in.h"

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace veyra::testing {
namespace {

constexpr std::size_t kMaxMessageUnits = 4096;

// A code point above 0xFFFF needs a surrogate pair in UTF-16 and counts as 2, so "a😀" is 3 units.
// The loop has no step of its own: decode_utf8 moves pos forward.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) units += decode_utf8(text, pos) > 0xFFFF ? 2 : 1;
    return units;
}

// Reading past the end gives a zero byte, so the lookaheads below need no bounds checks of their
// own.
char at(std::string_view text, std::size_t i) { return i < text.size() ? text[i] : '\0'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> legacy_markdown_error(std::string_view text, std::size_t* utf16_length) {
    std::string plain;
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (c == '\\' &&
            (at(text, i + 1) == '_' || at(text, i + 1) == '*' || at(text, i + 1) == '`' || at(text, i + 1) == '[')) {
            plain += text[++i];
            continue;
        }
        if (c != '_' && c != '*' && c != '`' && c != '[') {
            plain += c;
            continue;
        }
        const std::size_t begin = i;
        const char end_char = c == '[' ? ']' : c;
        bool is_pre = false;
        ++i;
        if (c == '`' && at(text, begin + 1) == '`' && at(text, begin + 2) == '`') {
            is_pre = true;
            i += 2;
            std::size_t language_end = i;
            while (language_end < size && !is_space(text[language_end]) && text[language_end] != '`') ++language_end;
            // A word after the opening fence is a language name only when whitespace ends it: in
            // "```cpp\nx```" i moves from 3 to 6. In "```abc```" a backtick ends the word, so it
            // stays part of the content.
            if (i != language_end && language_end < size && text[language_end] != '`') i = language_end;
            if (at(text, i) == '\n' || at(text, i) == '\r') {
                // Two different line-break characters in a row count as one break, so "\r\n" is
                // skipped whole while "\n\n" loses just its first character.
                const bool pair =
                    (at(text, i + 1) == '\n' || at(text, i + 1) == '\r') && at(text, i) != at(text, i + 1);
                i += pair ? 2 : 1;
            }
        }
        // Inside an entity characters are copied as they are, backslashes included. A pre block
        // ends only at three backticks in a row, so a single one within it is content.
        while (i < size && (text[i] != end_char || (is_pre && !(at(text, i + 1) == '`' && at(text, i + 2) == '`'))))
            plain += text[i++];
        if (i >= size) return fmt::format("Can't find end of the entity starting at byte offset {}", begin);
        if (c == '[' && at(text, i + 1) == '(') {
            i += 2;
            while (i < size && text[i] != ')') ++i;
            if (i >= size) return fmt::format("Can't find end of a URL at byte offset {}", begin);
        }
        // i is on the first of the three closing backticks; this moves it to the last, and the
        // loop's own step then passes it.
        if (is_pre) i += 2;
    }
    const std::size_t units = utf16_units(plain);
    if (utf16_length) *utf16_length = units;
    return std::nullopt;
}

BotApiStandIn::BotApiStandIn(std::string token) : token_(std::move(token)) { install(); }

BotApiStandIn::BotApiStandIn(std::string token, const TestCertificates& certificates)
    : token_(std::move(token)), loopback_(certificates.server_certificate, certificates.server_key) {
    install();
}

// The mutex and the queue are declared after the server and so are destroyed before it. Stopping
// here ends the handlers while those members still exist.
BotApiStandIn::~BotApiStandIn() { loopback_.stop(); }

void BotApiStandIn::set_behaviour(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
    if (behaviour == Behaviour::Answer)
        loopback_.release();
    else
        loopback_.rearm();
}

std::size_t BotApiStandIn::arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
}

void BotApiStandIn::answer_next(int status, std::string body) {
    std::lock_guard lock(mutex_);
    queued_.emplace_back(status, std::move(body));
}

void BotApiStandIn::install() {
    const auto reply = [](httplib::Response& response, int status, const std::string& description) {
        response.status = status;
        response.set_content(
            fmt::format(R"({{"ok":false,"error_code":{},"description":{}}})", status, Json(description).dump()),
            "application/json");
    };
    loopback_.server().Post(
        R"(/bot([^/]*)/sendMessage)", [this, reply](const httplib::Request& request, httplib::Response& response) {
            Behaviour behaviour = Behaviour::Answer;
            {
                std::lock_guard lock(mutex_);
                ++arrived_;
                behaviour = behaviour_;
            }
            if (behaviour == Behaviour::Trickle) return loopback_.trickle(response);
            // Called without the mutex, because set_behaviour() needs it to release the held
            // request. Once released, the request goes on to the checks below.
            if (behaviour == Behaviour::Silent) loopback_.hold();
            {
                // Queued answers come before the token and body checks, so they go out even for a
                // malformed request, one per request.
                std::lock_guard lock(mutex_);
                if (!queued_.empty()) {
                    response.status = queued_.front().first;
                    response.set_content(queued_.front().second, "application/json");
                    queued_.pop_front();
                    return;
                }
            }
            if (request.matches[1] != token_) return reply(response, 404, "Not Found");
            const Json body = Json::parse(request.body, nullptr, false);
            if (body.is_discarded() || !body.is_object() || !body.contains("text") || !body["text"].is_string())
                return reply(response, 400, "Bad Request: message text is empty");
            const std::string text = body["text"].get<std::string>();
            std::size_t units = utf16_units(text);
            // With Markdown, units is overwritten by the length without markup. A text such as
            // "**" parses but leaves 0 units, and is then refused as empty.
            if (body.value("parse_mode", "") == "Markdown") {
                if (const auto error = legacy_markdown_error(text, &units))
                    return reply(response, 400, "Bad Request: can't parse entities: " + *error);
            }
            if (units == 0) return reply(response, 400, "Bad Request: message text is empty");
            if (units > kMaxMessageUnits) return reply(response, 400, "Bad Request: message is too long");
            response.status = 200;
            response.set_content(R"({"ok":true,"result":{"message_id":1}})", "application/json");
        });
    loopback_.start();
}

std::vector<Json> BotApiStandIn::messages() const {
    std::vector<Json> out;
    for (const auto& request : loopback_.requests())
        if (request.path.ends_with("/sendMessage")) out.push_back(Json::parse(request.body, nullptr, false));
    return out;
}

std::vector<std::string> BotApiStandIn::texts() const {
    std::vector<std::string> out;
    // A body without text gives an empty string, so the indexes match those of messages().
    for (const auto& message : messages())
        out.push_back(message.is_object() && message.contains("text") ? message["text"].get<std::string>() : "");
    return out;
}

}  // namespace veyra::testing
