#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"

namespace veyra::testing {

// One answer of a list endpoint. A stalled answer waits until release_stalled() before it goes out.
struct ListAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
    bool stall = false;
};

// Stands in for the remote pattern-list endpoints on a loopback server: each path answers from its
// script of answers in turn, repeating the last; a path without a script answers 404.
class PatternListStandIn {
public:
    PatternListStandIn();                                               // plain HTTP
    explicit PatternListStandIn(const TestCertificates& certificates);  // HTTPS
    ~PatternListStandIn();
    PatternListStandIn(const PatternListStandIn&) = delete;
    PatternListStandIn& operator=(const PatternListStandIn&) = delete;

    // Replaces the path's script.
    void serve(const std::string& path, std::vector<ListAnswer> script);
    void serve(const std::string& path, std::string body) { serve(path, {ListAnswer{200, std::move(body)}}); }

    std::string url(std::string_view path) const { return loopback_.base_url() + std::string(path); }
    // Requests that reached the path so far, stalled ones included.
    std::size_t hits(const std::string& path) const;
    // Blocks until `count` requests reached the path; false after 10 seconds.
    bool wait_for_hits(const std::string& path, std::size_t count) const;
    // Lets every stalled answer, and every later one, go out.
    void release_stalled();

    LoopbackServer& loopback() { return loopback_; }

private:
    void install();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::vector<ListAnswer>, std::less<>> scripts_;
    std::map<std::string, std::size_t, std::less<>> hits_;
    bool released_ = false;
    // Last, so the server and its handlers end before what the handlers use.
    LoopbackServer loopback_;
};

}  // namespace veyra::testing
