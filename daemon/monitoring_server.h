#pragma once

#include <memory>
#include <string>
#include <thread>

#include "core/base/monitoring_settings.h"
#include "daemon/daemon_metrics.h"

namespace httplib {
class Server;
}

namespace veyra {

// The daemon's HTTP listener: GET /metrics and GET /healthz from a snapshot of the metrics, on one
// accepting thread and a small fixed pool. Request bodies are refused and every read and write is
// bounded in time, so a slow or hostile client cannot hold the listener, and nothing it does can
// reach the processing cycle.
class MonitoringServer {
public:
    static constexpr std::size_t kWorkers = 2;
    static constexpr int kRequestTimeoutSeconds = 5;

    // The metrics must outlive the server.
    MonitoringServer(ListenAddress address, const DaemonMetrics& metrics, std::string version);
    ~MonitoringServer();
    MonitoringServer(const MonitoringServer&) = delete;
    MonitoringServer& operator=(const MonitoringServer&) = delete;

    // Binds and starts serving; throws std::runtime_error naming the address and the reason when
    // the address cannot be bound (a port in use, an address not on this host).
    void start();
    // The address as bound: port 0 replaced by the port the system chose.
    const ListenAddress& address() const { return address_; }
    // Stops accepting, finishes the requests in hand and joins the threads.
    void stop();

private:
    ListenAddress address_;
    const DaemonMetrics& metrics_;
    std::string version_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

}  // namespace veyra
