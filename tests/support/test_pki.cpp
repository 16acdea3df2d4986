/*
 * Creates certificates with one openssl shell command, collects log lines and runs programs in the
 * background. The log sink is a plain function without an object to write to, so captured lines
 * sit in file-level storage that log_capture objects share. A child program writes to a file
 * rather than a pipe, so nobody has to drain it while it runs.
 */
#include "test_pki.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "box_process.h"
#include "log.h"

namespace {

std::mutex g_log_lock;
std::vector<std::string> g_log_lines;

void record_line(int, const char*, const char* line) {
    std::lock_guard<std::mutex> g(g_log_lock);
    // A null line is stored as empty text, since a std::string cannot be built from null.
    g_log_lines.push_back(line ? line : "");
}

} // namespace

test_pki make_test_pki(const std::string& dir) {
    // The paths are filled in whether or not the command works, so callers must look at ok before
    // using them.
    test_pki pki;
    pki.dir = dir;
    pki.ca_cert = dir + "/ca.crt";
    pki.server_cert = dir + "/server.crt";
    pki.server_key = dir + "/server.key";
    pki.enc_key = dir + "/server_enc.key";
    pki.other_cert = dir + "/other.crt";
    pki.other_key = dir + "/other.key";
    // The quotes let the path hold spaces; it must exist and hold no single quote itself.
    std::string d = "'" + dir + "'";
    // set -e stops at the first failing step, which makes the exit status cover the whole chain.
    // The CA comes first because both certificates are signed with its key. The names go in
    // through -extfile, as signing a request does not copy its extensions by default. The second
    // certificate has the same CA, so a client that trusts it can refuse only the host name.
    std::string cmd =
        "set -e; cd " + d +
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 -subj /CN=box-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        "; openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost"
        "; printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\n' > server.ext"
        "; openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 30"
        " -extfile server.ext"
        "; openssl rsa -in server.key -out server_enc.key -aes256 -traditional -passout pass:s3cret"
        "; openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj /CN=elsewhere.test"
        "; printf 'subjectAltName=DNS:elsewhere.test\\n' > other.ext"
        "; openssl x509 -req -in other.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out other.crt -days 30"
        " -extfile other.ext";
    std::string out;
    pki.ok = run_client(cmd, &out) == 0;
    return pki;
}

log_capture::log_capture() {
    // Emptied before the sink is set, so lines of an earlier capture do not show up in this one.
    clear();
    set_log_sink(record_line);
}

log_capture::~log_capture() {
    set_log_sink(nullptr);
}

std::vector<std::string> log_capture::lines() {
    std::lock_guard<std::mutex> g(g_log_lock);
    return g_log_lines;
}

bool log_capture::contains(const std::string& text) {
    return count(text) > 0;
}

size_t log_capture::count(const std::string& text) {
    // Counts lines, not occurrences: a line holding the text twice adds one.
    std::lock_guard<std::mutex> g(g_log_lock);
    size_t n = 0;
    for (const auto& l : g_log_lines)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

void log_capture::clear() {
    std::lock_guard<std::mutex> g(g_log_lock);
    g_log_lines.clear();
}

child_program::child_program(const std::vector<std::string>& argv, const std::string& out_file)
    : out_file_(out_file) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            // Both descriptors share one file offset, so the two streams follow each other in the
            // file instead of overwriting.
            dup2(out, 1);
            dup2(out, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Exec failed; pid() is still positive in the parent, because the fork worked.
        _exit(127);
    }
    pid_ = pid;
}

child_program::~child_program() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // Reaps the child so that no zombie stays. The wait has no time limit, so the program must
        // end on SIGTERM.
        waitpid(pid_, &status, 0);
    }
}

std::string child_program::output() const {
    return read_text_file(out_file_);
}
