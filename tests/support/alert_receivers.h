#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json_text.h"
#include "core/base/owned_fd.h"
#include "support/loopback_server.h"

namespace veyra::testing {

// A webhook receiver on a loopback server: answers POST /hook with the queued statuses first, then 200,
// and keeps every request's body and signature header.
class WebhookReceiver {
public:
    struct Request {
        std::string body;
        std::string signature;  // the X-Veyra-Signature header, empty when absent
        int status = 0;         // what it was answered
    };

    WebhookReceiver();
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    std::string url() const { return loopback_.base_url() + "/hook"; }
    void answer_next(int status);
    std::vector<Request> requests() const;
    // The alerts of the requests it answered with a 2xx, in arrival order.
    std::vector<Json> accepted_alerts() const;
    // Their ids, in arrival order.
    std::vector<std::int64_t> accepted_ids() const;

private:
    LoopbackServer loopback_;
    mutable std::mutex mutex_;
    std::deque<int> queued_;
    std::vector<Request> requests_;
};

// One RFC 5424 message taken apart; nothing when the text does not have the form.
struct SyslogRecord {
    int priority = 0;
    std::string timestamp, hostname, app_name, procid, msgid, sd_id;
    std::map<std::string, std::string> params;  // the structured data, unescaped
    bool bom = false;                            // the message began with the UTF-8 byte order mark
    std::string message;
};
std::optional<SyslogRecord> parse_rfc5424(const std::string& text);

// A syslog receiver on loopback: UDP datagrams, octet-counted frames over TCP, or datagrams on a Unix
// socket in a given directory. Keeps every message received.
class SyslogReceiver {
public:
    enum class Kind { Udp, Tcp, Unix };
    explicit SyslogReceiver(Kind kind, const std::filesystem::path& unix_dir = {});
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;

    // "udp://127.0.0.1:PORT", "tcp://127.0.0.1:PORT" or "unix:PATH".
    std::string address() const { return address_; }
    std::vector<std::string> messages() const;

private:
    void serve();
    void take_stream(int fd);

    Kind kind_;
    OwnedFd socket_;
    OwnedFd wake_read_, wake_write_;
    std::string address_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace veyra::testing
