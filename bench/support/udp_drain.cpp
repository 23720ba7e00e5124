/*
 * Counts the datagrams sent to a loopback UDP port in a forked process. The constructor binds the
 * port and forks; the child then alternates between the UDP socket and a control socket. stop()
 * shuts the parent's sending half of the control pair, reads the count the child sends back over
 * the same pair and reaps the child.
 */
#include "support/udp_drain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace veyra::bench {
namespace {

// Receives until the control socket reports its other end shut, then answers with the count.
[[noreturn]] void receive_until_told(int udp, int control) {
    std::array<char, 65536> datagram{};
    std::int64_t received = 0;
    std::array<pollfd, 2> watched{pollfd{udp, POLLIN, 0}, pollfd{control, POLLIN, 0}};
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);
        }
        // The UDP socket is emptied before the control socket is looked at, so that datagrams
        // already queued are counted before the loop ends. An empty datagram makes recv return 0
        // and counts too.
        if (watched[0].revents & POLLIN)
            while (::recv(udp, datagram.data(), datagram.size(), MSG_DONTWAIT) >= 0) ++received;
        if (watched[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t sent = ::send(control, &received, sizeof received, MSG_NOSIGNAL);
            ::_exit(sent == static_cast<ssize_t>(sizeof received) ? 0 : 1);
        }
    }
}

}  // namespace

UdpDrain::UdpDrain() {
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) throw std::runtime_error("cannot open a UDP socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A deep receive buffer, so that a burst finds room while the process catches up.
    const int buffer = 8 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The port in address is still 0, so the kernel picks a free one, and getsockname writes it
    // back for port_.
    if (::bind(udp, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(udp);
        throw std::runtime_error("cannot bind a loopback UDP port");
    }
    port_ = ntohs(address.sin_port);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(udp);
        throw std::runtime_error("cannot open the drain's control socket");
    }
    // The port is bound before the fork, so datagrams sent before the child first runs wait in the
    // buffer. The parent then closes its copy of pair[1]; if it kept it, recv in stop() would hang
    // should the child die without answering.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(pair[0]);
        receive_until_told(udp, pair[1]);
    }
    ::close(udp);
    ::close(pair[1]);
    // The destructor does not run when the constructor throws, so the last descriptor is closed
    // here.
    if (pid_ < 0) {
        ::close(pair[0]);
        throw std::runtime_error("cannot fork the drain");
    }
    control_ = pair[0];
}

std::int64_t UdpDrain::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (pid_ < 0) return -1;
    // Shut rather than closed: the measurement children hold copies of this end.
    ::shutdown(control_, SHUT_WR);
    std::int64_t received = -1;
    if (::recv(control_, &received, sizeof received, MSG_WAITALL) != static_cast<ssize_t>(sizeof received))
        received = -1;
    ::close(control_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    control_ = -1;
    return received;
}

UdpDrain::~UdpDrain() { stop(); }

}  // namespace veyra::bench
