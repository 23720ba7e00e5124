#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/alerting/response_settings.h"
#include "core/base/http_client.h"

namespace veyra {

// A call to the storage system that did not do what was asked; what() is the reason as an operator
// reads it, without credentials.
class OntapError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The three calls of the ONTAP REST interface that a snapshot needs, and nothing else: the volume
// lookup, the snapshot create and the job query. Credentials are read from their file at each call,
// so a changed password needs no restart; they travel only as basic authentication.
class OntapClient {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // http: null builds a client from the settings (ca_file, verify_tls).
    OntapClient(OntapConnection settings, std::shared_ptr<const HttpClient> http,
                std::chrono::milliseconds job_poll_interval = std::chrono::seconds(1));

    // The client the settings describe.
    static std::shared_ptr<const HttpClient> http_client_for(const OntapConnection& settings);

    // The volume's UUID, asked once and then kept.
    std::string volume_uuid(const std::string& svm, const std::string& volume, Deadline deadline);
    // Forgets a kept UUID (after the storage system no longer knew it).
    void forget_volume(const std::string& svm, const std::string& volume);
    // Creates the snapshot; returns the job to follow, or nothing when it was done at once.
    std::optional<std::string> create_snapshot(const std::string& volume_uuid, const Json& snapshot, Deadline deadline);
    // Follows the job until it succeeds (returns), fails or outlives the deadline (throws OntapError).
    void wait_for_job(const std::string& job_uuid, Deadline deadline);

    const OntapConnection& settings() const { return settings_; }

private:
    HttpResult call(const std::string& path_and_query, const std::optional<std::string>& body, Deadline deadline) const;

    OntapConnection settings_;
    std::string base_url_;
    std::shared_ptr<const HttpClient> http_;
    std::chrono::milliseconds job_poll_interval_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> volume_uuids_;
};

}  // namespace veyra
