#pragma once
// A UDP socket bound to 127.0.0.1 on a free port, for tests of senders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct udp_receiver {
    int fd = -1;
    int port = 0;
    udp_receiver();
    ~udp_receiver();
    udp_receiver(const udp_receiver&) = delete;
    udp_receiver& operator=(const udp_receiver&) = delete;
    // Datagrams until `n` arrived or `ms` passed without one.
    std::vector<std::string> read(size_t n, int ms = 2000);
    // Every datagram until `ms` pass without one.
    std::vector<std::string> read_all(int ms) { return read(SIZE_MAX, ms); }
};
