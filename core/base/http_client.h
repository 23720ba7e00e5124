#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra {

// Bounds of one request: set-up of the connection, every single wait for data after it, and the
// whole request, so a server that trickles its answer cannot hold the caller past the bounds it set.
struct HttpTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds wait{10'000};
    std::chrono::milliseconds total{0};  // zero: connect + wait

    std::chrono::milliseconds overall() const {
        return total > std::chrono::milliseconds::zero() ? total : connect + wait;
    }
};

// How a request ended; callers log a different message for each kind.
enum class HttpOutcome {
    Response,        // an HTTP response arrived: see status and body
    Timeout,         // the connection, a wait for data or the whole request took longer than allowed
    TransportError,  // anything else below HTTP: refused, name not resolved, certificate rejected...
    TooLarge,        // the body, decoded, grew past the request's cap; the transfer was ended there
};

struct HttpResult {
    HttpOutcome outcome = HttpOutcome::TransportError;
    long status = 0;           // HTTP status of the final response (after redirects)
    std::string body;          // response body as received
    std::string content_type;  // the final response's Content-Type, empty when none
    std::string error;         // for Timeout, TransportError and TooLarge: readable text naming the URL

    bool is_response() const { return outcome == HttpOutcome::Response; }
    bool timed_out() const { return outcome == HttpOutcome::Timeout; }
    // A response with a status below 400.
    bool succeeded() const { return is_response() && status < 400; }
    // The failure as one line: the transport text, or "{status} Client|Server Error for url: {url}".
    std::string error_text(std::string_view url) const;
};

// A user name and password sent as HTTP basic authentication; they never reach a command line, a log
// line or an error text.
struct BasicCredentials {
    std::string username;
    std::string password;
};

// One request with everything a caller may set: a GET, or a POST when it has a body. Redirects are
// never followed.
struct HttpRequest {
    std::string url;
    std::optional<std::string> json_body;  // POSTed with Content-Type application/json
    std::optional<BasicCredentials> credentials;
    std::vector<std::string> headers;  // whole header lines ("Name: value")
    HttpTimeouts timeouts;
    std::size_t max_body_bytes = 0;  // zero: no cap
};

// Whether a client checks the peer's certificate and host name. Skip exists only for an operator who
// asked for it in so many words; whoever builds such a client warns about it.
enum class PeerCheck { Verify, Skip };

// The system's one HTTP(S) client. Certificates and host names are verified unless the client was
// built with PeerCheck::Skip; the trusted CAs are the system's unless a bundle file is given. Safe to
// use from several threads at once.
class HttpClient {
public:
    // ca_bundle: a PEM file holding the only CAs to trust; empty means the system's store.
    explicit HttpClient(std::string ca_bundle = {}, PeerCheck peer_check = PeerCheck::Verify);

    // GET with redirects followed (never from https to plain http). max_body_bytes: the cap on the
    // body after decompression (zero: none); past it the request ends as TooLarge.
    HttpResult get(const std::string& url, const HttpTimeouts& timeouts = {}, std::size_t max_body_bytes = 0) const;
    // POST of a JSON text with Content-Type application/json; redirects are not followed.
    // extra_headers: whole header lines ("Name: value") sent besides the content type.
    HttpResult post_json(const std::string& url, const std::string& json_body, const HttpTimeouts& timeouts = {},
                         const std::vector<std::string>& extra_headers = {}) const;

    // Any request as described; redirects are not followed.
    HttpResult send(const HttpRequest& request) const;

    const std::string& ca_bundle() const { return ca_bundle_; }

private:
    HttpResult perform(const HttpRequest& request, bool follow_redirects) const;

    std::string ca_bundle_;
    PeerCheck peer_check_ = PeerCheck::Verify;
};

// True for an https:// URL, and for an http:// URL whose host is a loopback address or "localhost";
// false for anything else, unparsable text included.
bool is_https_or_loopback_http(const std::string& url);

// Text percent-encoded for a query value or a path segment: every byte but A-Z a-z 0-9 - . _ ~.
std::string url_component(std::string_view text);

}  // namespace veyra
