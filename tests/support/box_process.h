#pragma once
// Test harness: temporary BOX_ROOTs, free ports, the real box binary started
// and stopped by its PID, and real clients run as child processes.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed by the owner.
std::string make_temp_dir(const std::string& tag = "box");
void remove_tree(const std::string& dir);
std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& text);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_tcp_port();
int free_udp_port();
// Connects to 127.0.0.1:port until it answers or `ms` pass.
bool wait_for_tcp_port(int port, int ms);
// A TCP connection to 127.0.0.1:port from 127.0.0.<from>, with a receive
// buffer of `rcvbuf` bytes when not 0 (set before connecting); -1 when it
// cannot be made.
int loopback_connect(int port, int from = 1, int rcvbuf = 0);

// Runs a shell command line (a real client: curl, ffprobe...), returns its
// exit status and appends what it printed (stdout and stderr) to out.
int run_client(const std::string& cmd, std::string* out = nullptr, int timeout_s = 60);

// What python3's ElementTree prints for `expr` over the root `r` of the XML
// file: a real reader's view of a page saved to a file.
std::string xml_values(const std::string& file, const std::string& expr);

// True when the test runs in the private namespaces of tests/sandbox, where
// it may add addresses and routes of its own; `why` tells otherwise.
bool in_test_sandbox(std::string* why);

// Only inside the test sandbox's own network namespace: turns multicast on
// for loopback and routes 224.0.0.0/4 there. Elsewhere false with the reason
// (the host's interfaces are never touched).
bool sandbox_loopback_multicast(std::string& why);

// Sets BOX_ROOT for in-process tests and restores the old value at scope end.
// Directory functions cache their text on first use, so in-process tests that
// touch paths share one root per test binary: use test_box_root().
const std::string& test_box_root();

// Settings of a box served on the web port `port` alone (login admin / pw),
// with `extra` added or overriding.
std::map<std::string, std::string> web_box_ini(int port, const std::map<std::string, std::string>& extra = {});

class box_process {
public:
    // Creates a private root with box/box.ini made of `ini` lines (key -> value).
    explicit box_process(const std::map<std::string, std::string>& ini = {});
    ~box_process();
    box_process(const box_process&) = delete;
    box_process& operator=(const box_process&) = delete;

    const std::string& root() const { return root_; }
    pid_t pid() const { return pid_; }
    // Starts build/box with these arguments (default "-w 0").
    bool start(const std::vector<std::string>& args = {"-w", "0"});
    // The same with its standard output and error on `out_fd` instead of
    // the log file (log() then reads nothing).
    bool start_with_output(int out_fd, const std::vector<std::string>& args = {"-w", "0"});
    // SIGTERM, then SIGKILL after `grace_ms`; only our own child.
    void stop(int grace_ms = 3000);
    bool running();
    // Exit status once ended (-1 while running or when killed by a signal).
    int wait_exit(int ms);
    std::string log() const;
    bool wait_for_log(const std::string& text, int ms);

private:
    bool launch(const std::vector<std::string>& args, int out_fd);

    std::string root_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    int crash_signal_ = 0; // the program crashed (SIGSEGV, SIGABRT...): the test fails
};
