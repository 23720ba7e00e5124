/*
 * Runs an in-process HTTP or HTTPS server on the loopback interface and prepares the certificates
 * for the latter by calling openssl. Handlers run on the server's threads while the test runs on
 * its own, so recorded requests and the release flag share one mutex. A condition variable lets
 * the test hold handlers back and let them go. Handlers are registered first, then start() binds a
 * port and waits for the accept loop; stop() frees held handlers before it joins the thread.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/test_support.h"

namespace veyra::testing {
namespace {

// Runs openssl with the arguments, without a shell; its output goes to log.
void run_openssl(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<char*> argv;
    std::string program = "openssl";
    argv.push_back(program.data());
    // execvp wants mutable char pointers, so the arguments are copied. The copies must not change
    // once their addresses are in argv, and all of it is built before the fork so the child has
    // little left to do.
    std::vector<std::string> copies(args);
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Appending keeps the output of successive commands in one log. If the log cannot be
        // opened, the child goes on with the inherited streams.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execvp("openssl", argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stream buffers
        // inherited from the test process, which would otherwise run or be flushed twice.
        _exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait, which is then simply repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(fmt::format("openssl {} failed:\n{}", args.front(), read_file(log)));
}

}  // namespace

// The order matters: the CA comes first, then the server's key and signing request, and the last
// command needs all of these plus the extensions file. -nodes leaves the keys unencrypted, so
// nothing asks for a passphrase.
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
        // The inner scope closes the stream, so the text is on disk before openssl reads it.
        std::ofstream out(extensions);
        out << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    run_openssl(
        {"x509", "-req", "-in", csr.string(), "-CA", files.ca_certificate.string(), "-CAkey", ca_key.string(),
         "-CAcreateserial", "-out", files.server_certificate.string(), "-days", "2", "-extfile", extensions.string()},
        log);
    return files;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())), tls_(true) {
    // A certificate or key that cannot be loaded shows up only through is_valid(), so it is turned
    // into an exception here.
    if (!server_->is_valid()) throw std::runtime_error("cannot load the test server certificate");
}

LoopbackServer::~LoopbackServer() { stop(); }

// Releasing comes first because join() waits for running handlers, and one blocked in hold() would
// never finish. The joinable() test makes a second call, or a call without start(), harmless.
void LoopbackServer::stop() {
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

// Returns a copy made under the lock, so the caller can look through it while more requests
// arrive.
std::vector<ReceivedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::hold() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a release() that came before the wait. The mutex
    // is free while waiting, so other requests can still be recorded.
    released_cv_.wait(lock, [this] { return released_; });
}

void LoopbackServer::release() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a handler between its check and its sleep cannot miss the
        // notification. The flag stays set, and later calls to hold() return at once until
        // rearm().
        released_ = true;
    }
    released_cv_.notify_all();
}

void LoopbackServer::rearm() {
    std::lock_guard lock(mutex_);
    released_ = false;
}

void LoopbackServer::trickle(httplib::Response& response, std::chrono::milliseconds period) {
    response.status = 200;
    // Not a text type, so the server sends each byte as it comes instead of compressing the whole.
    response.set_chunked_content_provider("application/octet-stream", [this, period](size_t, httplib::DataSink& sink) {
        // The byte goes out before the wait, so even a released server sends one. With a period of
        // 1 s and a release after 2.5 s, bytes leave at about 0, 1 and 2 s, and the body ends at
        // 2.5 s. A failed write means the client is gone and ends the response.
        if (!sink.write("x", 1)) return false;
        std::unique_lock lock(mutex_);
        if (released_cv_.wait_for(lock, period, [this] { return released_; })) sink.done();
        return true;
    });
}

std::string refusing_loopback_url() {
    // Bound but never listening: the port stays ours, and the kernel refuses every connection to it.
    static const int fd = [] {
        const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        return sock;
    }();
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // The address was bound with port 0, so the kernel chose the port and has to be asked for it.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        throw std::runtime_error("cannot read the bound loopback port");
    return fmt::format("http://127.0.0.1:{}", ntohs(bound.sin_port));
}

}  // namespace veyra::testing
