#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_text.h"
#include "support/loopback_server.h"

namespace veyra::testing {

// Parses text by the Bot API's legacy Markdown rules (parse_mode "Markdown"): `*bold*`, `_italic_`,
// `code`, ```pre```, [text](url), a backslash escaping _ * ` [ outside entities, and nothing parsed
// inside an entity but its closing character. Returns the service's complaint, or nothing when the
// text parses; utf16_length receives the length of the text without its markup.
std::optional<std::string> legacy_markdown_error(std::string_view text, std::size_t* utf16_length = nullptr);

// Stands in for the Bot API's sendMessage on a loopback server: answers 200 to a well-formed request
// for its token, 400 with the service's wording to text that does not parse or is too long, 404 to
// another token, and any queued answer first. It can also behave like a service that cannot be
// reached in time.
class BotApiStandIn {
public:
    enum class Behaviour {
        Answer,   // as above
        Silent,   // reads the request and never answers
        Trickle,  // answers 200 with a body of one byte a second that never ends
    };

    explicit BotApiStandIn(std::string token);
    BotApiStandIn(std::string token, const TestCertificates& certificates);
    ~BotApiStandIn();
    BotApiStandIn(const BotApiStandIn&) = delete;
    BotApiStandIn& operator=(const BotApiStandIn&) = delete;

    std::string base_url() const { return loopback_.base_url(); }
    LoopbackServer& loopback() { return loopback_; }

    // For the requests that arrive from now on; back to Answer also ends those held or trickling.
    void set_behaviour(Behaviour behaviour);
    // The next request is answered with this status and body, whatever it holds.
    void answer_next(int status, std::string body);
    // Requests that reached sendMessage, counted on arrival (before any answer).
    std::size_t arrived() const;
    // Every request body answered at sendMessage, parsed with its member order kept.
    std::vector<Json> messages() const;
    // The "text" member of each of them.
    std::vector<std::string> texts() const;

private:
    void install();

    std::string token_;
    LoopbackServer loopback_;
    mutable std::mutex mutex_;
    std::deque<std::pair<int, std::string>> queued_;
    Behaviour behaviour_ = Behaviour::Answer;
    std::size_t arrived_ = 0;
};

}  // namespace veyra::testing
