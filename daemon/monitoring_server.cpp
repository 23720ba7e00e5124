/*
 * Answers GET /metrics and GET /healthz from an httplib server whose accepting loop runs on a
 * thread of its own. start() configures the server, binds it, hands the loop to the thread and
 * waits for it to run; stop() ends the loop, joins and releases the server. Each request renders
 * its own snapshot of the metrics, so the handlers share no state of their own. When binding
 * fails, a second attempt with plain sockets finds the reason for the exception text.
 */
#include "daemon/monitoring_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/base/logging.h"
#include "core/base/owned_fd.h"
#include "daemon/metrics_exposition.h"

namespace veyra {
namespace {

// Why the address cannot be bound, in the system's words: the listener library reports only failure.
std::string bind_failure_reason(const ListenAddress& address) {
    // Zeroed hints leave the family open, so a name can yield IPv4 and IPv6 candidates; they are
    // probed in the resolver's order until one fails to bind.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int error = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); error != 0)
        return ::gai_strerror(error);
    // Kept when no probe fails to bind, for instance because the port was freed after the
    // listener's own attempt.
    std::string reason = "unknown reason";
    for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
        const OwnedFd probe(::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, 0));
        if (probe.get() < 0) continue;
        const int yes = 1;
        ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(probe.get(), candidate->ai_addr, candidate->ai_addrlen) != 0) {
            // Turned into text before the probe's destructor closes the socket, which could change
            // errno.
            reason = std::strerror(errno);
            break;
        }
    }
    ::freeaddrinfo(found);
    return reason;
}

}  // namespace

MonitoringServer::MonitoringServer(ListenAddress address, const DaemonMetrics& metrics, std::string version)
    : address_(std::move(address)), metrics_(metrics), version_(std::move(version)) {}

MonitoringServer::~MonitoringServer() { stop(); }

void MonitoringServer::start() {
    auto server = std::make_unique<httplib::Server>();
    // httplib takes ownership of the pool.
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // The library's default adds SO_REUSEPORT, which would let a second daemon share the port
    // unnoticed; a port in use must fail the start-up instead.
    server->set_socket_options([](int socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_read_timeout(kRequestTimeoutSeconds, 0);
    server->set_write_timeout(kRequestTimeoutSeconds, 0);
    // A kept-alive connection occupies a worker between requests, so an idle one is dropped after
    // 5 seconds and a busy one after 16 requests, leaving the 2 workers for other clients.
    server->set_keep_alive_timeout(kRequestTimeoutSeconds);
    server->set_keep_alive_max_count(16);
    // No endpoint takes a body: anything announced beyond nothing is answered 413 unread.
    server->set_payload_max_length(0);

    server->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        try {
            response.set_content(prometheus_text(metrics_.snapshot(), ProcessStats::read(), version_),
                                 "text/plain; version=0.0.4; charset=utf-8");
        } catch (const std::exception& error) {
            get_logger("MA").error("❌ Metrics request failed: {}", error.what());
            response.status = 500;
        }
    });
    server->Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
        try {
            const HealthReport report =
                health_report(metrics_.snapshot(), std::chrono::steady_clock::now(), std::chrono::system_clock::now());
            response.status = report.healthy ? 200 : 503;
            // Invalid UTF-8 in the report becomes a replacement character; the strict default
            // would throw and turn the answer into a 500.
            response.set_content(report.body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                                 "application/json");
        } catch (const std::exception& error) {
            get_logger("MA").error("❌ Health request failed: {}", error.what());
            response.status = 500;
        }
    });

    bool bound = false;
    if (address_.port == 0) {
        const int port = server->bind_to_any_port(address_.host);
        bound = port > 0;
        if (bound) address_.port = port;
    } else {
        bound = server->bind_to_port(address_.host, address_.port);
    }
    if (!bound)
        throw std::runtime_error(fmt::format("cannot listen on {} for metrics and health: {}", address_.text(),
                                             bind_failure_reason(address_)));
    // Stored only once bound, so a failed start leaves stop() nothing to do. The thread borrows
    // the raw pointer, which stays valid because stop() joins before it resets server_.
    server_ = std::move(server);
    thread_ = std::thread([server = server_.get()] {
        // An exception leaving a thread function would terminate the whole daemon.
        try {
            server->listen_after_bind();
        } catch (const std::exception& error) {
            get_logger("MA").error("❌ Metrics listener stopped: {}", error.what());
        }
    });
    // A stop that came before the accepting loop began would find nothing to stop and the join would
    // wait forever: the loop is running, or has ended, before start returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRequestTimeoutSeconds);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void MonitoringServer::stop() {
    // Each step tolerates its part being absent, so stop() may run before start(), or twice, as
    // when the destructor follows an explicit call.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

}  // namespace veyra
