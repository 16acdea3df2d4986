/*
 * Passes shell commands through box_system and system_result, which first note the command in a
 * journal and look up a prepared reply, then start a real shell only when shell_may_execute
 * agrees; otherwise the reply is the result. Replies come from scripted entries or from board
 * answer functions, both chosen by command prefix. One mutex guards the journal and both reply
 * tables. Beside this stand a similar namespace check for LAN traffic and helpers that quote text
 * for a shell or split a command line into words.
 */
#include "shell.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "log.h"

namespace {

std::mutex g_shell_mutex;
std::vector<std::string> g_journal;
std::map<std::string, shell_reply> g_script;
std::map<std::string, shell_answer> g_board_answers;
const size_t journal_cap = 4096;

// The kernel's fixed inode number of the initial user namespace.
const unsigned long init_user_ns_inode = 0xEFFFFFFDUL;

// A namespace is identified by the inode behind its /proc link; 0 means it could not be read, and
// callers treat that as a refusal.
unsigned long ns_inode(const char* kind) {
    struct stat st;
    std::string path = std::string("/proc/self/ns/") + kind;
    if (stat(path.c_str(), &st) != 0) return 0;
    return (unsigned long)st.st_ino;
}

// Picks one number out of BOX_HOST_NS: with "net:111 mnt:222", kind "mnt" gives 222, as strtoul
// stops at the first non-digit. A missing variable or key gives 0.
unsigned long host_ns(const char* kind) {
    const char* env = getenv("BOX_HOST_NS");
    if (!env) return 0;
    std::string s(env), key = std::string(kind) + ":";
    size_t p = s.find(key);
    if (p == std::string::npos) return 0;
    return strtoul(s.c_str() + p + key.size(), nullptr, 10);
}

// Runs for every command, executed or not, so the journal also covers simulated ones. With no
// matching entry the reply is a default-constructed shell_reply.
shell_reply record(const std::string& cmd) {
    shell_answer answer = nullptr;
    shell_reply reply;
    {
        std::lock_guard<std::mutex> lock(g_shell_mutex);
        // The oldest entry makes room, so after 4096 later commands an early one is no longer
        // found by shell_ran.
        if (g_journal.size() >= journal_cap) g_journal.erase(g_journal.begin());
        g_journal.push_back(cmd);
        size_t best = 0;
        bool scripted = false;
        for (auto& kv : g_script) {
            // The longest matching prefix wins: for "ip link show", an entry "ip link" beats "ip".
            // The >= lets an empty prefix match as a catch-all.
            if (kv.first.size() >= best && cmd.compare(0, kv.first.size(), kv.first) == 0) {
                best = kv.first.size();
                reply = kv.second;
                scripted = true;
            }
        }
        // A scripted match wins over any board answer, even one with a longer prefix.
        if (scripted) return reply;
        for (auto& kv : g_board_answers) {
            if (kv.first.size() >= best && cmd.compare(0, kv.first.size(), kv.first) == 0) {
                best = kv.first.size();
                answer = kv.second;
            }
        }
    }
    // Outside the lock: an answer may read a simulated device.
    return answer ? answer(cmd) : reply;
}

} // namespace

// Allows real execution only when BOX_SHELL_EXECUTE is exactly "1" and the process has left the
// initial user namespace and the host's network and mount namespaces. Anything that cannot be
// determined counts as a refusal. The reason goes to `why`, which may be null and stays untouched
// on success.
bool shell_may_execute(std::string* why) {
    auto refuse = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    const char* flag = getenv("BOX_SHELL_EXECUTE");
    if (!flag || strcmp(flag, "1") != 0) return refuse("execution not requested");
    unsigned long user = ns_inode("user");
    if (user == 0 || user == init_user_ns_inode) return refuse("initial user namespace");
    unsigned long net = ns_inode("net"), mnt = ns_inode("mnt");
    unsigned long host_net = host_ns("net"), host_mnt = host_ns("mnt");
    if (host_net == 0 || host_mnt == 0) return refuse("host namespaces unknown");
    if (net == 0 || net == host_net) return refuse("host network namespace");
    if (mnt == 0 || mnt == host_mnt) return refuse("host mount namespace");
    return true;
}

// Outside a simulated-board build this is always true. In one, the test is on the user namespace
// that owns the network namespace, not on the process's own, because a process in a child user
// namespace can still share the host's network.
bool lan_traffic_allowed(std::string* why) {
#ifdef BOX_SIMULATED_BOARD
    auto refuse = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    int net = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (net < 0) return refuse(std::string("network namespace unknown: ") + strerror(errno));
    // The ioctl returns a new descriptor for the owning user namespace, which has to be closed as
    // well.
    int owner = ioctl(net, NS_GET_USERNS);
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(net);
    if (owner < 0) return refuse(std::string("owner of the network namespace unknown: ") + strerror(err));
    struct stat st;
    int rc = fstat(owner, &st);
    close(owner);
    if (rc != 0) return refuse("owner of the network namespace unknown");
    if ((unsigned long)st.st_ino == init_user_ns_inode) return refuse("network namespace of the initial user namespace");
#else
    (void)why;
#endif
    return true;
}

bool lan_guard_open(const char* source_file, const char* service, std::atomic<bool>& logged) {
    std::string why;
    if (lan_traffic_allowed(&why)) return true;
    // The exchange lets only the first refused call log, even with several threads sharing the
    // flag, so a service that keeps retrying does not fill the log.
    if (!logged.exchange(true)) log_warn_c(source_file, "%s stays off: %s", service, why.c_str());
    return false;
}

// Returns the exit status, or the prepared status when nothing is executed; -1 stands for a failed
// start or a command ended by a signal.
int box_system(const std::string& cmd) {
    shell_reply reply = record(cmd);
    if (!shell_may_execute()) {
        log_debug_c(__FILE__, "shell: %s", cmd.c_str());
        return reply.status;
    }
    int rc = system(cmd.c_str());
    if (rc == -1) return -1;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Appends to `out` without clearing it, at most `limit` bytes. The command's exit status is not
// reported, and a failed popen leaves `out` as it was.
void system_result(const char* cmd, std::string& out, size_t limit) {
    if (cmd == nullptr) return;
    shell_reply reply = record(cmd);
    if (!shell_may_execute()) {
        log_debug_c(__FILE__, "shell: %s", cmd);
        out.append(reply.output, 0, limit);
        return;
    }
    FILE* pipe = popen(cmd, "r");
    if (!pipe) return;
    char chunk[1024];
    size_t n, taken = 0;
    // Reading goes on past the limit so the command can finish instead of blocking or failing on a
    // closed pipe. With a limit of 1500 and two full chunks, 1024 bytes are kept, then 476, then
    // none.
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        const size_t keep = std::min(n, limit - taken);
        out.append(chunk, keep);
        taken += keep;
    }
    pclose(pipe);
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting reopened.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

// Splits a line as a shell would for plain words, single quotes and backslashes, and returns false
// for anything needing a real shell. After false, `words` may hold the words completed so far.
// Adjacent pieces join: 'a b'c is the one word "a bc".
bool shell_words(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            const size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) return false;
            word.append(line, i + 1, close - i - 1);
            i = close;
            // Set even for an empty pair of quotes, so '' yields an empty word instead of
            // vanishing.
            in_word = true;
        } else if (c == '\\') {
            if (++i == line.size()) return false;
            word += line[i];
            in_word = true;
        } else if (strchr("\"$`;|&<>()*?[#~\n", c)) {
            return false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return true;
}

void shell_script(const std::string& prefix, int status, const std::string& output) {
    std::lock_guard<std::mutex> lock(g_shell_mutex);
    g_script[prefix] = shell_reply{status, output};
}

// An empty answer removes the entry for that prefix; shell_clear_script leaves these entries in
// place.
void shell_board_answer(const std::string& prefix, shell_answer answer) {
    std::lock_guard<std::mutex> lock(g_shell_mutex);
    if (answer)
        g_board_answers[prefix] = answer;
    else
        g_board_answers.erase(prefix);
}

void shell_clear_script() {
    std::lock_guard<std::mutex> lock(g_shell_mutex);
    g_script.clear();
}

std::vector<std::string> shell_journal() {
    std::lock_guard<std::mutex> lock(g_shell_mutex);
    return g_journal;
}

void shell_clear_journal() {
    std::lock_guard<std::mutex> lock(g_shell_mutex);
    g_journal.clear();
}

bool shell_ran(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(g_shell_mutex);
    for (auto& c : g_journal)
        if (c.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}
