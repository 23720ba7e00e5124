#pragma once

#include <sys/types.h>

#include <cstdint>

namespace veyra::bench {

// A syslog collector standing in for the SIEM: a process of its own on a loopback UDP port that
// receives every datagram and keeps nothing but their count, so that an output sending to it costs
// the sender what a real collector would and the collector's memory stays out of the sender's figures.
class UdpDrain {
public:
    // Binds 127.0.0.1 on a free port and forks the receiving process; throws std::runtime_error when
    // either fails.
    UdpDrain();
    ~UdpDrain();
    UdpDrain(const UdpDrain&) = delete;
    UdpDrain& operator=(const UdpDrain&) = delete;

    std::uint16_t port() const { return port_; }
    // Ends the receiving process and returns how many datagrams it received; -1 when it could not tell.
    std::int64_t stop();

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int control_ = -1;  // our end of the pair whose close tells the process to end
};

}  // namespace veyra::bench
