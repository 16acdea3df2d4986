#pragma once
// NTP servers on 127.0.0.1 for tests, each a child process ended by its PID:
// a small Python SNTP server that answers every request in one chosen
// manner, and chronyd serving its own clock without ever adjusting one.
#include <sys/types.h>

#include <string>

// Answers "ok" (the true time), "offset=SECONDS" (a clock that far off),
// "short" (20 bytes), "garbage" (48 random bytes), "leap3", "stratum0" or
// "origin" (another request's origin). Port 0 picks a free one.
class sntp_server_peer {
public:
    explicit sntp_server_peer(const std::string& mode, int port = 0);
    ~sntp_server_peer();
    sntp_server_peer(const sntp_server_peer&) = delete;
    sntp_server_peer& operator=(const sntp_server_peer&) = delete;

    // The bound port; -1 when the server did not start.
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = -1;
};

// chronyd ("-x": never touches the clock; "local stratum 8": serves its own
// clock) on 127.0.0.1:port with its files in `dir`. Only inside the test
// sandbox, since it keeps root privileges there.
class chrony_peer {
public:
    // The chronyd program: BOX_TEST_CHRONYD, else /usr/sbin/chronyd; empty
    // when neither exists.
    static std::string binary();

    chrony_peer(const std::string& dir, int port);
    ~chrony_peer();
    chrony_peer(const chrony_peer&) = delete;
    chrony_peer& operator=(const chrony_peer&) = delete;

    // True once it answered a request.
    bool ready() const { return ready_; }
    std::string log() const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// One SNTP request to 127.0.0.1:port: true when any datagram comes back
// within `ms`.
bool sntp_answers(int port, int ms);
