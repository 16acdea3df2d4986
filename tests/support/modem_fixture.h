#pragma once
// The simulated cellular module in the in-process test root: declares the
// model, writes modem.conf, starts the module and the board's shell answers,
// and gives the 4G code a clean state and a clock the test moves.
#include <cstdint>
#include <string>
#include <vector>

class modem_fixture {
public:
    // Starts `model` ("SIM7600", "FM150-AE", ...) answering from `conf`
    // (modem.conf lines); the settings get a present, enabled module.
    void start(const std::string& model, const std::string& conf = "");
    void stop();
    ~modem_fixture() { stop(); }
    void set_conf(const std::string& conf);
    // The command lines the module received, oldest first ("<port> <line>").
    std::vector<std::string> received() const;
    // Those after the first `count`.
    std::vector<std::string> received_since(size_t count) const;
    // Waits until the module received a line containing `text`.
    bool wait_received(const std::string& text, int ms = 10000) const;
    // The lease files the module's dial wrote, as box reads them.
    bool has_lease(const std::string& ifname) const;
    // Moves the drivers' clock.
    static void advance(int64_t seconds);
    static int64_t now();
    std::string root;
};

// How many journalled shell commands start with `prefix`.
size_t count_ran(const std::string& prefix);
// Waits until a journalled shell command starts with `prefix`.
bool wait_ran(const std::string& prefix, int ms);
