#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veyra::testing {

// A throwaway CA and a server certificate it signed for 127.0.0.1 and localhost (PEM files).
struct TestCertificates {
    std::filesystem::path ca_certificate;
    std::filesystem::path server_certificate;
    std::filesystem::path server_key;
};

// Makes the files inside dir with the openssl command; throws with its output when it fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// "http://127.0.0.1:PORT" for a port that nothing listens on: a connection there is refused.
std::string refusing_loopback_url();

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
};

// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, for standing in for remote services.
// Register handlers on server(), then start(). Every request is recorded before its answer is sent.
class LoopbackServer {
public:
    LoopbackServer();                                                                            // plain HTTP
    LoopbackServer(const std::filesystem::path& certificate, const std::filesystem::path& key);  // HTTPS
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return *server_; }
    void start();
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string base_url() const;

    std::vector<ReceivedRequest> requests() const;

    // For handlers that must stall: blocks until release() or the server's end.
    void hold();
    void release();
    // Handlers that run after this hold again until the next release().
    void rearm();
    // For handlers that answer slowly: a 200 response whose body is one byte every period, going on
    // until release() or the server's end.
    void trickle(httplib::Response& response, std::chrono::milliseconds period = std::chrono::seconds(1));

    // Releases held handlers and stops serving; the owner calls it before destroying what its
    // handlers use. Safe to call more than once.
    void stop();

private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::vector<ReceivedRequest> requests_;
};

}  // namespace veyra::testing
