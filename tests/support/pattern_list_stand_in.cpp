/*
 * One catch-all GET handler counts the request under its path, picks an answer by that count and
 * sends it, waiting first if the answer is marked as stalled. The handler and the test share the
 * scripts, the counters and the release flag under one mutex, and one condition variable announces
 * both new hits and the release. The flag is not cleared again.
 */
#include "support/pattern_list_stand_in.h"

#include <algorithm>
#include <chrono>

namespace veyra::testing {

PatternListStandIn::PatternListStandIn() { install(); }

PatternListStandIn::PatternListStandIn(const TestCertificates& certificates)
    : loopback_(certificates.server_certificate, certificates.server_key) {
    install();
}

// The server member ends after this body has run, so a handler still waiting has to be woken here
// first.
PatternListStandIn::~PatternListStandIn() { release_stalled(); }

void PatternListStandIn::install() {
    loopback_.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        ListAnswer answer;
        {
            std::unique_lock lock(mutex_);
            // The count before this request is the index: with two answers, three requests get 0,
            // 1 and min(2, 1) = 1. serve() leaves the count as it is.
            const std::size_t index = hits_[request.path]++;
            changed_.notify_all();
            const auto script = scripts_.find(request.path);
            if (script == scripts_.end() || script->second.empty()) {
                answer = ListAnswer{404, "not found"};
            } else {
                answer = script->second[std::min(index, script->second.size() - 1)];
            }
            // Waiting gives up the mutex, so other requests and the test can go on.
            if (answer.stall) changed_.wait(lock, [this] { return released_; });
        }
        response.status = answer.status;
        response.set_content(answer.body, answer.content_type);
    });
    loopback_.start();
}

void PatternListStandIn::serve(const std::string& path, std::vector<ListAnswer> script) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(script);
}

std::size_t PatternListStandIn::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = hits_.find(path);
    return found == hits_.end() ? 0 : found->second;
}

bool PatternListStandIn::wait_for_hits(const std::string& path, std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        const auto found = hits_.find(path);
        return found != hits_.end() && found->second >= count;
    });
}

void PatternListStandIn::release_stalled() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

}  // namespace veyra::testing
