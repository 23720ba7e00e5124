#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json_text.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace veyra::testing {

// A storage system's management interface on loopback HTTPS, with a CA of its own made at test time:
// the volume lookup, the snapshot create and the job query, checking basic authentication against
// one user. Everything else answers 404 and is recorded like the rest.
class OntapStandIn {
public:
    struct Request {
        std::string method;
        std::string path;
        std::multimap<std::string, std::string> params;  // the decoded query
        std::string authorization;                       // the Authorization header as sent
        std::string body;
    };
    struct Snapshot {
        std::string volume_uuid;
        Json body;
    };
    // What the next jobs do.
    enum class JobEnd { Success, Failure, Never };

    OntapStandIn(std::string username, std::string password);
    ~OntapStandIn();
    OntapStandIn(const OntapStandIn&) = delete;
    OntapStandIn& operator=(const OntapStandIn&) = delete;

    std::string url() const { return loopback_->base_url(); }
    // The CA that signed the stand-in's certificate, for ca_file.
    std::filesystem::path ca_file() const { return certificates_.ca_certificate; }

    void add_volume(const std::string& svm, const std::string& name, const std::string& uuid);
    // Jobs report "running" this many times before their end.
    void set_job(JobEnd end, int running_polls = 1, std::string message = {});
    // Answer the next n requests (any endpoint) with this status and an ONTAP error body.
    void fail_next(int status, int n = 1, std::string message = "stand-in refusal");
    // Stall every request until release(): a storage system that does not answer.
    void stall(bool on);

    std::vector<Request> requests() const;
    std::vector<Snapshot> snapshots() const;
    std::size_t count(const std::string& method, const std::string& path_start) const;

private:
    bool answer_refusal(httplib::Response& response);
    bool authorised(const httplib::Request& request, httplib::Response& response) const;

    TempDir dir_;
    TestCertificates certificates_;
    std::unique_ptr<LoopbackServer> loopback_;
    std::string expected_authorization_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> volumes_;
    std::vector<Request> requests_;
    std::vector<Snapshot> snapshots_;
    std::map<std::string, int> job_polls_;  // job uuid → polls left before its end
    JobEnd job_end_ = JobEnd::Success;
    int job_running_polls_ = 1;
    std::string job_message_;
    std::deque<std::pair<int, std::string>> refusals_;
    bool stalled_ = false;
    int next_job_ = 0;
};

// A credentials file readable by its owner only (or with the given mode).
std::filesystem::path write_credentials(const TempDir& dir, const std::string& username, const std::string& password,
                                        std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                      std::filesystem::perms::owner_write);

}  // namespace veyra::testing
