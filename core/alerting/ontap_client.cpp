/*
 * Looks up a volume on an ONTAP system, starts a snapshot of it and follows the resulting job over
 * the REST interface. The UUID from volume_uuid goes into create_snapshot, and the job UUID that
 * may come back goes into wait_for_job. Requests pass through call, which limits them to what is
 * left of the caller's deadline. Refused requests and unusable answers surface as OntapError. The
 * kept volume UUIDs are the only member data that changes after construction, and mutex_ guards
 * them.
 */
#include "core/alerting/ontap_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/base/credentials_file.h"
#include "core/base/utf8.h"

namespace veyra {
namespace {

constexpr std::size_t kMaxAnswerBytes = 1 << 20;
constexpr std::size_t kMaxShownMessage = 200;
constexpr std::chrono::milliseconds kMaxConnect{10'000};

using std::chrono::steady_clock;

// A UUID as it may go into a path: hexadecimal digits and hyphens only.
bool plain_uuid(const std::string& text) {
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; });
}

// Parses without exceptions: text that is not JSON comes back as a discarded value and is turned
// into nullopt.
std::optional<Json> parsed(const std::string& body) {
    Json document = Json::parse(body, nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return document;
}

// The storage system's own words for a refused call, when its answer carries them.
std::string answer_message(const HttpResult& result) {
    // Expects {"error": {"message": "..."}}; any other shape gives an empty string, and failure()
    // then shows the status alone.
    const auto document = parsed(result.body);
    if (!document || !document->is_object()) return {};
    const auto error = document->find("error");
    if (error == document->end() || !error->is_object()) return {};
    const auto message = error->find("message");
    return message != error->end() && message->is_string() ? utf8_prefix(message->get<std::string>(), kMaxShownMessage)
                                                             : std::string();
}

std::string failure(const HttpResult& result, std::string_view what) {
    // Without a response there is no status to show, so this case comes first. Otherwise a 503
    // with a message reads "volume lookup: HTTP 503: busy", and one without reads "volume lookup:
    // HTTP 503".
    if (!result.is_response()) return fmt::format("{}: {}", what, result.error);
    if (result.status == 401) return fmt::format("{}: HTTP 401, the user name or password was refused", what);
    const std::string message = answer_message(result);
    return message.empty() ? fmt::format("{}: HTTP {}", what, result.status)
                           : fmt::format("{}: HTTP {}: {}", what, result.status, message);
}

// A missing key, a value that is not a string and a parent that is not an object all give an empty
// string, which plain_uuid refuses and wait_for_job treats as an unknown state.
std::string text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The settings parameter is moved from first, so the later initializers must read settings_, and
// settings_ must stay declared ahead of them. Trailing slashes are cut from the base because each
// path begins with one.
OntapClient::OntapClient(OntapConnection settings, std::shared_ptr<const HttpClient> http,
                         std::chrono::milliseconds job_poll_interval)
    : settings_(std::move(settings)),
      base_url_(settings_.url),
      http_(http ? std::move(http) : http_client_for(settings_)),
      job_poll_interval_(job_poll_interval) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::shared_ptr<const HttpClient> OntapClient::http_client_for(const OntapConnection& settings) {
    return std::make_shared<HttpClient>(settings.ca_file, settings.verify_tls ? PeerCheck::Verify : PeerCheck::Skip);
}

HttpResult OntapClient::call(const std::string& path_and_query, const std::optional<std::string>& body,
                             Deadline deadline) const {
    // The cast drops fractions of a millisecond, so with 0.9 ms left the result is zero and the
    // call reports a timeout without sending anything.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
        HttpResult late;
        late.outcome = HttpOutcome::Timeout;
        late.error = fmt::format("no time left within {} seconds", settings_.timeout_seconds);
        return late;
    }
    HttpRequest request;
    request.url = base_url_ + path_and_query;
    request.json_body = body;
    // Read at each call: the file may have been mended or rotated since the last one.
    request.credentials = read_credentials_file(settings_.credentials_file);
    request.headers = {"Accept: application/json"};
    // With 25 seconds left, connecting may take 10 and the other two limits are 25; with 4 seconds
    // left, all three are 4.
    request.timeouts = HttpTimeouts{std::min(left, kMaxConnect), left, left};
    request.max_body_bytes = kMaxAnswerBytes;
    return http_->send(request);
}

std::string OntapClient::volume_uuid(const std::string& svm, const std::string& volume, Deadline deadline) {
    const auto key = std::make_pair(svm, volume);
    {
        // The lock covers the map only, not the request, so a slow storage system does not block
        // other threads. Two threads may therefore look up the same volume at once; both store
        // their answer, and the later one stays.
        std::lock_guard lock(mutex_);
        if (const auto found = volume_uuids_.find(key); found != volume_uuids_.end()) return found->second;
    }
    // Both names are encoded, so that a character such as & in a name cannot change the query.
    const HttpResult result = call(fmt::format("/api/storage/volumes?name={}&svm.name={}&fields=uuid",
                                               url_component(volume), url_component(svm)),
                                   std::nullopt, deadline);
    if (!result.is_response() || result.status != 200) throw OntapError(failure(result, "volume lookup"));
    const auto document = parsed(result.body);
    // Points into document, which must outlive it.
    const Json* records = nullptr;
    if (document && document->is_object())
        if (const auto found = document->find("records"); found != document->end() && found->is_array())
            records = &*found;
    if (!records) throw OntapError("volume lookup: the answer holds no records list");
    // A name without a match arrives as a 200 with an empty list, so the status check above does
    // not catch it.
    if (records->empty()) throw OntapError(fmt::format("volume lookup: no volume {} on SVM {}", volume, svm));
    // With several matches nothing tells which volume is meant, so none is picked.
    if (records->size() > 1)
        throw OntapError(fmt::format("volume lookup: {} volumes named {} on SVM {}", records->size(), volume, svm));
    std::string uuid = text_member(records->front(), "uuid");
    // Checked before it is kept, since a kept UUID is returned from then on without another look.
    if (!plain_uuid(uuid)) throw OntapError("volume lookup: the answer holds no usable uuid");
    std::lock_guard lock(mutex_);
    volume_uuids_[key] = uuid;
    return uuid;
}

// The next volume_uuid call for this pair asks the storage system again. Forgetting a pair that is
// not kept does nothing.
void OntapClient::forget_volume(const std::string& svm, const std::string& volume) {
    std::lock_guard lock(mutex_);
    volume_uuids_.erase(std::make_pair(svm, volume));
}

std::optional<std::string> OntapClient::create_snapshot(const std::string& volume_uuid, const Json& snapshot,
                                                        Deadline deadline) {
    // The UUID becomes part of the path, so anything that could add a segment or a query is
    // refused before a request is made.
    if (!plain_uuid(volume_uuid)) throw OntapError("snapshot create: not a volume uuid");
    // The replace handler puts U+FFFD in place of invalid UTF-8, where dump would otherwise throw.
    const HttpResult result = call(fmt::format("/api/storage/volumes/{}/snapshots", volume_uuid),
                                   snapshot.dump(-1, ' ', false, Json::error_handler_t::replace), deadline);
    if (!result.is_response() || result.status < 200 || result.status >= 300)
        throw OntapError(failure(result, "snapshot create"));
    const auto document = parsed(result.body);
    // A job in the answer means that the work may still be running, whatever the 2xx status. A job
    // without a usable UUID is an error, because its outcome could not be followed.
    if (document && document->is_object())
        if (const auto job = document->find("job"); job != document->end()) {
            std::string uuid = text_member(*job, "uuid");
            if (!plain_uuid(uuid)) throw OntapError("snapshot create: the answer names no usable job");
            return uuid;
        }
    // 202 says accepted, not finished, so without a job the result would stay unknown. Any other
    // 2xx without a job counts as done.
    if (result.status == 202) throw OntapError("snapshot create: accepted without a job to follow");
    return std::nullopt;
}

// Polls until the job reaches a final state. The deadline comes from the caller while the messages
// quote timeout_seconds, so the two must agree for the text to be right.
void OntapClient::wait_for_job(const std::string& job_uuid, Deadline deadline) {
    if (!plain_uuid(job_uuid)) throw OntapError("job: not a job uuid");
    const std::string what = fmt::format("job {}", job_uuid);
    for (;;) {
        const HttpResult result =
            call(fmt::format("/api/cluster/jobs/{}?fields=state,message", job_uuid), std::nullopt, deadline);
        // A request given only what was left of the bound times out a little before it (curl counts
        // whole milliseconds), and that is the bound reached, not a failure of the request.
        if (result.timed_out() && steady_clock::now() + std::chrono::milliseconds(100) >= deadline)
            throw OntapError(fmt::format("{}: no result within {} seconds", what, settings_.timeout_seconds));
        if (!result.is_response() || result.status != 200) throw OntapError(failure(result, what));
        const auto document = parsed(result.body);
        // An answer that cannot be parsed gives an empty state and ends in the unknown state error
        // below.
        const std::string state = document ? text_member(*document, "state") : std::string();
        if (state == "success") return;
        if (state == "failure") {
            const std::string message = utf8_prefix(text_member(*document, "message"), kMaxShownMessage);
            throw OntapError(message.empty() ? fmt::format("{} failed", what)
                                             : fmt::format("{} failed: {}", what, message));
        }
        // Only these three states are worth another poll; any other ends the wait at once instead
        // of using up the deadline.
        if (state != "queued" && state != "running" && state != "paused")
            throw OntapError(fmt::format("{}: unknown state '{}'", what, utf8_prefix(state, 40)));
        const auto now = steady_clock::now();
        // Gives up when the sleep would reach the deadline: with 0.7 seconds left and a one second
        // interval it throws now, as no time would remain for another query.
        if (now + job_poll_interval_ >= deadline)
            throw OntapError(fmt::format("{}: no result within {} seconds", what, settings_.timeout_seconds));
        std::this_thread::sleep_for(job_poll_interval_);
    }
}

}  // namespace veyra
