#include "support/loopback_server.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/test_support.h"

namespace veyra::testing {
namespace {

// Runs openssl with the arguments, without a shell; its output goes to log.
void run_openssl(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<char*> argv;
    std::string program = "openssl";
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execvp("openssl", argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(fmt::format("openssl {} failed:\n{}", args.front(), read_file(log)));
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
    const auto log = dir / "openssl.log";
    const auto ca_key = dir / "ca.key";
    const auto csr = dir / "server.csr";
    const auto extensions = dir / "server.ext";
    TestCertificates files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 ca_key.string(), "-out", files.ca_certificate.string(), "-days", "2", "-subj", "/CN=Veyra Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                log);
    run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 files.server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"},
                log);
    {
        std::ofstream out(extensions);
        out << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    run_openssl({"x509", "-req", "-in", csr.string(), "-CA", files.ca_certificate.string(), "-CAkey", ca_key.string(),
                 "-CAcreateserial", "-out", files.server_certificate.string(), "-days", "2", "-extfile",
                 extensions.string()},
                log);
    return files;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())), tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("cannot load the test server certificate");
}

LoopbackServer::~LoopbackServer() {
    release();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void LoopbackServer::start() {
    // Runs once the body has been read and before the response goes out, so a client that has its
    // answer always finds its request recorded.
    server_->set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.method, request.path, request.get_header_value("Content-Type"), request.body});
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    // The socket already listens, so clients may connect before the accept loop runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop runs would be lost, so start() returns only once it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("loopback server did not start");
        std::this_thread::yield();
    }
}

std::string LoopbackServer::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::hold() {
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [this] { return released_; });
}

void LoopbackServer::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    released_cv_.notify_all();
}

}  // namespace veyra::testing
