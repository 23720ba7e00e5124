/*
 * Receives alerts over HTTP or syslog so that a test can look at what was really sent. Both
 * receivers append under a mutex as traffic arrives and hand the test copies, so a snapshot does
 * not change while it is examined. Webhook requests are kept with the status they were given, and
 * the accepted alerts and ids are worked out from that list on demand. Syslog messages are kept as
 * raw text, which the separate RFC 5424 parser can take apart.
 */
#include "support/alert_receivers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>

namespace veyra::testing {

// The route is registered before the server starts, so no request can find the hook missing.
WebhookReceiver::WebhookReceiver() {
    loopback_.server().Post("/hook", [this](const httplib::Request& request, httplib::Response& response) {
        // Held for the whole handler: two requests at once cannot take the same queued status, and
        // the list keeps the order in which statuses were handed out.
        std::lock_guard lock(mutex_);
        int status = 200;
        if (!queued_.empty()) {
            status = queued_.front();
            queued_.pop_front();
        }
        // Recorded before the handler returns, so a sender that has its answer can count on the
        // request being listed.
        requests_.push_back({request.body, request.get_header_value("X-Veyra-Signature"), status});
        response.status = status;
        response.set_content(status < 300 ? "ok" : "no thanks", "text/plain");
    });
    loopback_.start();
}

// The mutex and lists are destroyed before loopback_, which is declared first. Stopping here keeps
// a handler from touching them after they are gone.
WebhookReceiver::~WebhookReceiver() { loopback_.stop(); }

// Each status serves one request, first in, first out: after queuing 500 and 429, the third
// request gets 200.
void WebhookReceiver::answer_next(int status) {
    std::lock_guard lock(mutex_);
    queued_.push_back(status);
}

std::vector<WebhookReceiver::Request> WebhookReceiver::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// An alert refused with 503 and sent again with 200 appears once; one accepted twice appears
// twice. The lock is held only while requests() copies the list, not during parsing.
std::vector<Json> WebhookReceiver::accepted_alerts() const {
    std::vector<Json> alerts;
    for (const auto& request : requests()) {
        if (request.status < 200 || request.status >= 300) continue;
        const Json body = Json::parse(request.body);
        for (const Json& alert : body.at("alerts")) alerts.push_back(alert);
    }
    return alerts;
}

std::vector<std::int64_t> WebhookReceiver::accepted_ids() const {
    std::vector<std::int64_t> ids;
    for (const Json& alert : accepted_alerts()) ids.push_back(alert.at("id").get<std::int64_t>());
    return ids;
}

// Checks the form strictly from left to right, with pos at the first character not yet consumed.
// Version 1 is the only one taken, and the header must end in a space, so pos then stands on the
// structured data.
std::optional<SyslogRecord> parse_rfc5424(const std::string& text) {
    static const std::regex header(R"(^<(\d{1,3})>1 (\S+) (\S+) (\S+) (\S+) (\S+) )");
    std::smatch match;
    if (!std::regex_search(text, match, header)) return std::nullopt;
    SyslogRecord record;
    record.priority = std::stoi(match[1]);
    record.timestamp = match[2];
    record.hostname = match[3];
    record.app_name = match[4];
    record.procid = match[5];
    record.msgid = match[6];
    std::size_t pos = static_cast<std::size_t>(match.length(0));
    if (text.compare(pos, 1, "-") == 0) {
        ++pos;
    } else {
        if (text.compare(pos, 1, "[") != 0) return std::nullopt;
        const std::size_t id_end = text.find_first_of(" ]", pos);
        if (id_end == std::string::npos) return std::nullopt;
        record.sd_id = text.substr(pos + 1, id_end - pos - 1);
        pos = id_end;
        // Each parameter starts at its leading space. In [a x="1" y="2"] the first round reads x
        // and 1 and leaves pos on the space before y; the second leaves it on the closing bracket.
        // A repeated name keeps its last value.
        while (pos < text.size() && text[pos] == ' ') {
            const std::size_t equals = text.find("=\"", pos);
            if (equals == std::string::npos) return std::nullopt;
            const std::string name = text.substr(pos + 1, equals - pos - 1);
            std::string value;
            pos = equals + 2;
            for (; pos < text.size() && text[pos] != '"'; ++pos) {
                // The backslash is dropped and the next character taken as it is, so an escaped
                // quote does not end the value.
                if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
                value += text[pos];
            }
            if (pos >= text.size()) return std::nullopt;
            record.params[name] = value;
            ++pos;
        }
        if (pos >= text.size() || text[pos] != ']') return std::nullopt;
        ++pos;
    }
    // The text may end here with an empty message. Otherwise a space must follow, so a second
    // structured data element directly after the first is refused.
    if (pos < text.size()) {
        if (text[pos] != ' ') return std::nullopt;
        ++pos;
    }
    std::string message = text.substr(pos);
    record.bom = message.rfind("\xEF\xBB\xBF", 0) == 0;
    record.message = record.bom ? message.substr(3) : message;
    return record;
}

// The socket is bound, and for TCP listening, before the thread starts. A sender may therefore use
// address() as soon as the constructor returns; the kernel holds early traffic until serve() gets
// to it.
SyslogReceiver::SyslogReceiver(Kind kind, const std::filesystem::path& unix_dir) : kind_(kind) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    wake_read_ = OwnedFd(pipe_fds[0]);
    wake_write_ = OwnedFd(pipe_fds[1]);
    if (kind == Kind::Unix) {
        const std::string path = (unix_dir / "log.sock").string();
        socket_ = OwnedFd(socket(AF_UNIX, SOCK_DGRAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
        address_ = "unix:" + path;
    } else {
        socket_ = OwnedFd(socket(AF_INET, kind == Kind::Udp ? SOCK_DGRAM : SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is still 0 in the zeroed address, so the kernel picks a free one, and
        // getsockname writes it back for the address text.
        if (bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        if (kind == Kind::Tcp && listen(socket_.get(), 8) != 0) throw std::runtime_error("listen failed");
        address_ = std::string(kind == Kind::Udp ? "udp" : "tcp") + "://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    thread_ = std::thread([this] { serve(); });
}

// The byte in the pipe ends the endless poll in serve(). The join has to come before the members
// go, as the thread uses the sockets, the mutex and the list.
SyslogReceiver::~SyslogReceiver() {
    const char byte = 0;
    (void)!write(wake_write_.get(), &byte, 1);
    thread_.join();
}

std::vector<std::string> SyslogReceiver::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

void SyslogReceiver::serve() {
    // Larger than any UDP payload, so such a datagram is never cut short.
    std::string buffer(70'000, '\0');
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Looked at before the socket, so traffic still waiting at shutdown is left unread.
        if (fds[1].revents) return;
        if (kind_ == Kind::Tcp) {
            // Connections are taken one after another, each read until its sender closes it.
            // Messages show up only after that close, and the destructor waits for it as well.
            OwnedFd connection(accept(socket_.get(), nullptr, nullptr));
            if (connection.get() >= 0) take_stream(connection.get());
            continue;
        }
        const ssize_t got = recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (got <= 0) continue;
        std::lock_guard lock(mutex_);
        messages_.emplace_back(buffer.data(), static_cast<std::size_t>(got));
    }
}

// Reads octet-counted frames ("LEN SP MSG") until the sender closes the connection.
void SyslogReceiver::take_stream(int fd) {
    std::string data;
    char chunk[4096];
    for (;;) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        data.append(chunk, static_cast<std::size_t>(got));
    }
    // For "5 hello3 abc" the first space is at 1, the message is the 5 characters from 2, and pos
    // moves to 7, where the next length starts. A last frame cut off early is kept with what
    // arrived.
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t space = data.find(' ', pos);
        if (space == std::string::npos) break;
        const std::size_t length = std::stoul(data.substr(pos, space - pos));
        std::lock_guard lock(mutex_);
        messages_.push_back(data.substr(space + 1, length));
        pos = space + 1 + length;
    }
}

}  // namespace veyra::testing
