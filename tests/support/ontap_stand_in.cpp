/*
 * Imitates the few ONTAP REST calls for looking up a volume, creating a snapshot and polling the
 * resulting job, over HTTPS on the loopback interface. Each request is first recorded and, if
 * asked for, stalled; the route then answers with a queued refusal, a 401 or the result drawn from
 * the configured volumes and jobs. Tests change that state while the server's threads read it, so
 * both sides take mutex_.
 */
#include "support/ontap_stand_in.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace veyra::testing {
namespace {

std::string base64(const std::string& text) {
    // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. Five input bytes need
    // 4 * 2 + 1 = 9; the call returns 8 and the resize drops the terminator.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

void answer_json(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

Json error_body(const std::string& message, const std::string& code) {
    return Json{{"error", Json{{"message", message}, {"code", code}}}};
}

}  // namespace

// The initialisers depend on each other, and members are built in declaration order: dir_ has to
// be declared before certificates_, and that before loopback_. The server starts last, when all
// routes are registered.
OntapStandIn::OntapStandIn(std::string username, std::string password)
    : certificates_(make_test_certificates(dir_.path())),
      loopback_(std::make_unique<LoopbackServer>(certificates_.server_certificate, certificates_.server_key)),
      expected_authorization_("Basic " + base64(username + ":" + password)) {
    auto& server = loopback_->server();
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        Request seen{request.method, request.path, {}, request.get_header_value("Authorization"), request.body};
        for (const auto& [key, value] : request.params) seen.params.emplace(key, value);
        bool stall = false;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the stall, so a test can see that a request has arrived while its
            // answer is still held back.
            requests_.push_back(std::move(seen));
            stall = stalled_;
        }
        // Outside the lock; otherwise a held request would block requests() and the stall(false)
        // meant to free it.
        if (stall) loopback_->hold();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/api/storage/volumes", [this](const httplib::Request& request, httplib::Response& response) {
        // A queued refusal goes before the credential check, so it is used up even by a request
        // with wrong credentials. answer_refusal() locks mutex_ itself, so the handlers lock only
        // after it has returned.
        if (answer_refusal(response) || !authorised(request, response)) return;
        const std::string name = request.get_param_value("name");
        const std::string svm = request.get_param_value("svm.name");
        Json records = Json::array();
        std::lock_guard lock(mutex_);
        // An unknown pair is not an error: the answer is a 200 with no records and a count of 0.
        if (const auto found = volumes_.find({svm, name}); found != volumes_.end())
            records.push_back(Json{{"uuid", found->second}, {"name", name}});
        answer_json(response, 200, Json{{"records", records}, {"num_records", records.size()}});
    });
    // The pattern takes only lowercase hexadecimal digits and hyphens, so volumes need uuids in
    // that form to be reachable here.
    server.Post(R"(/api/storage/volumes/([0-9a-f-]+)/snapshots)",
                [this](const httplib::Request& request, httplib::Response& response) {
                    if (answer_refusal(response) || !authorised(request, response)) return;
                    const std::string uuid = request.matches[1];
                    std::lock_guard lock(mutex_);
                    bool known = false;
                    for (const auto& [key, value] : volumes_) known = known || value == uuid;
                    if (!known) {
                        answer_json(response, 404, error_body("volume not found", "917505"));
                        return;
                    }
                    // With exceptions turned off, a malformed body is stored as a discarded JSON
                    // value and the job is still created.
                    snapshots_.push_back({uuid, Json::parse(request.body, nullptr, false)});
                    const std::string job = fmt::format("00000000-0000-4000-8000-{:012}", ++next_job_);
                    // The number of running polls is fixed when the job is created. Its outcome
                    // and message are read at each poll, so a later set_job() changes those for
                    // existing jobs too.
                    job_polls_[job] = job_running_polls_;
                    answer_json(response, 202, Json{{"job", Json{{"uuid", job}}}});
                });
    server.Get(R"(/api/cluster/jobs/([0-9a-f-]+))", [this](const httplib::Request& request, httplib::Response& response) {
        if (answer_refusal(response) || !authorised(request, response)) return;
        const std::string uuid = request.matches[1];
        std::lock_guard lock(mutex_);
        const auto found = job_polls_.find(uuid);
        if (found == job_polls_.end()) {
            answer_json(response, 404, error_body("job not found", "4"));
            return;
        }
        std::string state = "running";
        // With a count of 2, the polls see 2, 1 and 0: running twice, then the final state from
        // the third on. For Never the count is not touched.
        if (job_end_ != JobEnd::Never && found->second-- <= 0) state = job_end_ == JobEnd::Success ? "success" : "failure";
        answer_json(response, 200, Json{{"uuid", uuid}, {"state", state}, {"message", state == "failure" ? job_message_ : state}});
    });
    loopback_->start();
}

// Stops the server while the members its handlers use still exist; this also frees stalled
// requests.
OntapStandIn::~OntapStandIn() { loopback_->stop(); }

bool OntapStandIn::answer_refusal(httplib::Response& response) {
    std::lock_guard lock(mutex_);
    if (refusals_.empty()) return false;
    const auto [status, message] = refusals_.front();
    refusals_.pop_front();
    answer_json(response, status, error_body(message, "6"));
    return true;
}

bool OntapStandIn::authorised(const httplib::Request& request, httplib::Response& response) const {
    if (request.get_header_value("Authorization") == expected_authorization_) return true;
    answer_json(response, 401, error_body("not authorized", "6"));
    return false;
}

void OntapStandIn::add_volume(const std::string& svm, const std::string& name, const std::string& uuid) {
    std::lock_guard lock(mutex_);
    volumes_[{svm, name}] = uuid;
}

void OntapStandIn::set_job(JobEnd end, int running_polls, std::string message) {
    std::lock_guard lock(mutex_);
    job_end_ = end;
    job_running_polls_ = running_polls;
    job_message_ = std::move(message);
}

// Refusals queue up behind earlier ones: fail_next(503, 2) and then fail_next(500, 1) yield 503,
// 503, 500. Only requests that reach one of the three routes use them up.
void OntapStandIn::fail_next(int status, int n, std::string message) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < n; ++i) refusals_.emplace_back(status, message);
}

void OntapStandIn::stall(bool on) {
    {
        std::lock_guard lock(mutex_);
        stalled_ = on;
    }
    // A release lasts until it is revoked, so stalling again needs rearm(); without it hold()
    // would return at once.
    if (on)
        loopback_->rearm();
    else
        loopback_->release();
}

std::vector<OntapStandIn::Request> OntapStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<OntapStandIn::Snapshot> OntapStandIn::snapshots() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
}

// rfind with position 0 tests for a prefix. Refused and unauthorised requests count as well, since
// they are recorded before routing.
std::size_t OntapStandIn::count(const std::string& method, const std::string& path_start) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& request : requests_)
        if (request.method == method && request.path.rfind(path_start, 0) == 0) ++n;
    return n;
}

std::filesystem::path write_credentials(const TempDir& dir, const std::string& username, const std::string& password,
                                        std::filesystem::perms mode) {
    const auto path = dir.write("ontap.credentials", fmt::format("username={}\npassword={}\n", username, password));
    // Set after writing, so that a mode without write permission can be asked for too.
    std::filesystem::permissions(path, mode);
    return path;
}

}  // namespace veyra::testing
