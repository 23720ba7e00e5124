/*
 * Runs HTTP and HTTPS requests through libcurl and reports how each ended in an HttpResult. The
 * public request methods hand an HttpRequest to `perform`, which sets up a fresh handle, runs it
 * and sorts the ending into an outcome. During the transfer libcurl calls back into the functions
 * above it, which leave their findings in a BodySink and a WaitWatch; `perform` reads those flags
 * afterwards to tell an oversized body or a stall from other failures. The handle and both
 * structures belong to one call, so concurrent requests share only the client's settings.
 */
#include "core/base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/base/utf8.h"

namespace veyra {
namespace {

// Each client constructor comes through here, and call_once makes the process-wide set-up of
// libcurl run a single time even when clients are built on several threads.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The body as decoded (after any content encoding), refused past its cap: the transfer ends at once,
// so a small compressed answer cannot expand to fill the memory.
struct BodySink {
    // Points at the body of the HttpResult being built, so data lands there directly.
    std::string* body = nullptr;
    std::size_t max_bytes = 0;  // zero: no cap
    bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* target) {
    auto& sink = *static_cast<BodySink*>(target);
    const std::size_t bytes = size * count;
    // Compares with the room left instead of adding sizes, which could overflow. With a cap of 100
    // and 80 bytes held, a chunk of 20 fits and one of 21 ends the transfer. The chunk that breaks
    // the cap is not stored.
    if (sink.max_bytes > 0 && bytes > sink.max_bytes - std::min(sink.max_bytes, sink.body->size())) {
        sink.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink.body->append(data, bytes);
    return bytes;
}

using SteadyClock = std::chrono::steady_clock;

// Tracks the last moment data moved, so a stall longer than the wait bound ends the transfer.
struct WaitWatch {
    // Lets the progress callback ask how far the connection has come.
    CURL* handle = nullptr;
    std::chrono::milliseconds limit{};
    SteadyClock::time_point last_activity = SteadyClock::now();
    bool connected = false;
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    bool stalled = false;
};

// libcurl calls this regularly, about once a second even when nothing moves, so a stall is noticed
// slightly after the limit. Returning 0 lets the transfer go on; any other value aborts it.
int watch_progress(void* target, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now) {
    auto& watch = *static_cast<WaitWatch*>(target);
    const auto now = SteadyClock::now();
    if (!watch.connected) {
        // The connection set-up has its own bound; the wait clock starts once it is done.
        curl_off_t connect_time = 0;
        curl_easy_getinfo(watch.handle, CURLINFO_CONNECT_TIME_T, &connect_time);
        if (connect_time <= 0) return 0;
        watch.connected = true;
        watch.last_activity = now;
    }
    // Either direction counts, so a long upload is not taken for a stall while the server is still
    // silent.
    if (down_now != watch.last_down || up_now != watch.last_up) {
        watch.last_down = down_now;
        watch.last_up = up_now;
        watch.last_activity = now;
        return 0;
    }
    if (now - watch.last_activity > watch.limit) {
        watch.stalled = true;
        return 1;
    }
    return 0;
}

// Header lines are data too: a server that answers slowly but steadily is not stalled.
size_t note_header(char*, size_t size, size_t count, void* target) {
    static_cast<WaitWatch*>(target)->last_activity = SteadyClock::now();
    // Any other count would make libcurl fail the transfer.
    return size * count;
}

bool is_loopback_host(const std::string& host) {
    // The bracketed form is how libcurl's URL parser hands out an IPv6 host.
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    // 127.0.0.0/8 written as four decimal parts.
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    size_t pos = 0;
    while (pos <= host.size()) {
        const size_t end = std::min(host.find('.', pos), host.size());
        const std::string part = host.substr(pos, end - pos);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        // At most three digits get this far, so stoi cannot throw.
        if (std::stoi(part) > 255) return false;
        ++parts;
        pos = end + 1;
    }
    return parts == 4;
}

}  // namespace

// Empty for a response below 400; a 503 gives "503 Server Error for url: ...".
std::string HttpResult::error_text(std::string_view url) const {
    if (outcome != HttpOutcome::Response) return error;
    if (status >= 500) return fmt::format("{} Server Error for url: {}", status, url);
    if (status >= 400) return fmt::format("{} Client Error for url: {}", status, url);
    return {};
}

HttpClient::HttpClient(std::string ca_bundle, PeerCheck peer_check)
    : ca_bundle_(std::move(ca_bundle)), peer_check_(peer_check) {
    ensure_curl_initialised();
}

HttpResult HttpClient::get(const std::string& url, const HttpTimeouts& timeouts, std::size_t max_body_bytes) const {
    HttpRequest request;
    request.url = url;
    request.timeouts = timeouts;
    request.max_body_bytes = max_body_bytes;
    // The only caller that lets redirects be followed.
    return perform(request, true);
}

HttpResult HttpClient::post_json(const std::string& url, const std::string& json_body, const HttpTimeouts& timeouts,
                                 const std::vector<std::string>& extra_headers) const {
    HttpRequest request;
    request.url = url;
    request.json_body = json_body;
    request.headers = extra_headers;
    request.timeouts = timeouts;
    return perform(request, false);
}

HttpResult HttpClient::send(const HttpRequest& request) const { return perform(request, false); }

// Failures come back in the result and not as exceptions. libcurl keeps plain pointers to the
// error buffer, `watch`, `sink`, the header list and the POST body, so they must all stay alive
// until curl_easy_perform returns.
HttpResult HttpClient::perform(const HttpRequest& request, bool follow_redirects) const {
    const std::string method = request.json_body ? "POST" : "GET";
    const std::string& url = request.url;
    const std::string* json_body = request.json_body ? &*request.json_body : nullptr;
    const HttpTimeouts& timeouts = request.timeouts;
    const std::size_t max_body_bytes = request.max_body_bytes;
    HttpResult result;
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) {
        // The outcome is still its default, TransportError.
        result.error = fmt::format("cannot create a transfer handle ({} {})", method, url);
        return result;
    }
    CURL* curl = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    WaitWatch watch{curl, timeouts.wait};
    const bool secure = lower_ascii(url.substr(0, 8)) == "https://";

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect must not lead from a verified connection to an unverified one.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    // Keeps libcurl from using signals for its timeouts, which is unfit for a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    const bool verify = peer_check_ == PeerCheck::Verify;
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (!ca_bundle_.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle_.c_str());
        // Without clearing the directory, CAs from libcurl's built-in path could be trusted beside
        // the bundle.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    // Bounds the whole request, however steadily data trickles in; the default timeouts give 10 s
    // + 10 s = 20 s.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.overall().count()));
    // Progress callbacks are off by default; without this line the wait limit would never be
    // checked.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, note_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &watch);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    BodySink sink{&result.body, max_body_bytes};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "veyra/1.0");
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");

    if (request.credentials) {
        // With basic as the only method allowed, libcurl sends the credentials at once, without
        // waiting for a 401.
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.credentials->username.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.credentials->password.c_str());
    }

    curl_slist* list = nullptr;
    if (json_body) {
        list = curl_slist_append(list, "Content-Type: application/json");
        // Without this, bodies above 1 KiB would first wait for a "100 Continue" that may never come.
        list = curl_slist_append(list, "Expect:");
    }
    for (const auto& line : request.headers) list = curl_slist_append(list, line.c_str());
    // Takes ownership of the list, which libcurl neither copies nor frees; it stays null for a GET
    // without extra headers.
    const std::unique_ptr<curl_slist, ListDeleter> headers(list);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (json_body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body->data());
        // The explicit size sends the body whole even if it holds zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        if (follow_redirects) {
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        }
    }

    const CURLcode code = curl_easy_perform(curl);
    // Any HTTP status lands here, 404 and 500 included; callers judge it by `status`.
    if (code == CURLE_OK) {
        result.outcome = HttpOutcome::Response;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
        const char* content_type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
        // The text belongs to the handle, so it is copied before the handle is cleaned up.
        if (content_type) result.content_type = content_type;
        return result;
    }
    // Drops a partial body, so a failed request never carries half an answer.
    result.body.clear();
    result.body.shrink_to_fit();
    // Both flags are checked before the curl code, which would only say that a callback ended the
    // transfer.
    if (sink.too_large) {
        result.outcome = HttpOutcome::TooLarge;
        result.error = fmt::format("response body larger than the cap of {} bytes ({} {})", max_body_bytes, method, url);
        return result;
    }
    if (watch.stalled) {
        result.outcome = HttpOutcome::Timeout;
        result.error = fmt::format("Read timed out: no data for {} ms ({} {})", timeouts.wait.count(), method, url);
        return result;
    }
    // Here a timeout is libcurl's own: the connection bound or the overall one.
    result.outcome = code == CURLE_OPERATION_TIMEDOUT ? HttpOutcome::Timeout : HttpOutcome::TransportError;
    const std::string detail = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    result.error = fmt::format("{} ({} {})", detail, method, url);
    return result;
}

bool is_https_or_loopback_http(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    // No flags are given, so a URL without a scheme, such as "example.com", fails to parse and is
    // refused.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme_raw = nullptr;
    char* host_raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0) != CURLUE_OK) return false;
    const std::string scheme = lower_ascii(scheme_raw);
    // libcurl allocated this text, so it goes back through curl_free once copied.
    curl_free(scheme_raw);
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, 0) != CURLUE_OK) return false;
    const std::string host = lower_ascii(host_raw);
    curl_free(host_raw);
    return is_loopback_host(host);
}

std::string url_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, because a negative char would give a wrong index into kHex.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                           byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain) {
            out += c;
        } else {
            // Works on bytes, not characters: a space becomes "%20", "/" becomes "%2F", and a
            // two-byte UTF-8 "é" becomes "%C3%A9".
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    return out;
}

}  // namespace veyra
