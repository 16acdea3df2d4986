#pragma once
// A throw-away certificate authority made with the openssl command line for
// TLS tests, and a recorder of log lines.
#include <mutex>
#include <string>
#include <vector>

struct test_pki {
    std::string dir;
    std::string ca_cert;        // the test CA (trust store for clients)
    std::string server_cert;    // CN=localhost, SAN DNS:localhost, IP:127.0.0.1, IP:::1
    std::string server_key;     // unencrypted
    std::string enc_key;        // the same key, PEM-encrypted with pass phrase "s3cret"
    std::string other_cert;     // CN=elsewhere.test, SAN DNS:elsewhere.test only
    std::string other_key;
    bool ok = false;
};

// Creates the files under dir (once per directory; slow-ish, share it per binary).
test_pki make_test_pki(const std::string& dir);

// A background program (openssl s_server...) with stdin from /dev/null and
// its output in a file; ended by its PID when the object goes.
class child_program {
public:
    explicit child_program(const std::vector<std::string>& argv, const std::string& out_file);
    ~child_program();
    child_program(const child_program&) = delete;
    child_program& operator=(const child_program&) = delete;
    int pid() const { return pid_; }
    std::string output() const;

private:
    int pid_ = -1;
    std::string out_file_;
};

// Records every log line while alive.
class log_capture {
public:
    log_capture();
    ~log_capture();
    std::vector<std::string> lines();
    bool contains(const std::string& text);
    size_t count(const std::string& text);
    void clear();
};
