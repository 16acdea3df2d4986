#pragma once
// The one runner of shell commands. On the simulated board it never executes:
// every command line is journalled (debug log and an in-memory journal that
// tests read) and answered with a scripted status and output. Only inside a
// sandbox the test made itself (own user, network and mount namespaces) may
// it execute, and only when asked to (see shell_enable_execute).
#include <atomic>
#include <string>
#include <vector>

// In place of system(): returns the command's exit status (0 success).
int box_system(const std::string& cmd);
// Runs `cmd` and appends everything it prints to `out`, at most `limit`
// bytes (the rest is read and dropped, so the command can end); `out` stays
// unchanged when the command cannot be started.
void system_result(const char* cmd, std::string& out, size_t limit = std::string::npos);
inline void system_result(const std::string& cmd, std::string& out, size_t limit = std::string::npos) {
    system_result(cmd.c_str(), out, limit);
}

// One word for the shell: single-quoted, embedded quotes as '\''.
std::string shell_quote(const std::string& text);
// The reverse, for the simulated board's in-process answers: the words of a
// command line, split at blanks; single quotes keep their text as it is and a
// backslash outside them keeps the next character. False for an unclosed
// quote or any other shell syntax outside quotes (double quotes, "$", "`",
// ";", "|", "&", "<", ">", "(", ")", globs, "#", "~"), which such a command
// never carries.
bool shell_words(const std::string& line, std::vector<std::string>& words);

// --- seam control (tests, the simulated board) ---
struct shell_reply {
    int status = 0;
    std::string output;
};
// Commands starting with `prefix` answer `reply` (the longest prefix wins).
void shell_script(const std::string& prefix, int status, const std::string& output = "");
void shell_clear_script();
// The simulated board's own answers, computed per command in this process
// (the simulated hardware clock for "hwclock -r", the logo converter): used
// when no script matches, so a test's script still wins; the command line is
// journalled like any other. Null removes the answer.
using shell_answer = shell_reply (*)(const std::string& cmd);
void shell_board_answer(const std::string& prefix, shell_answer answer);
// Every command line run so far, oldest first.
std::vector<std::string> shell_journal();
void shell_clear_journal();
// True when some journalled command starts with `prefix`.
bool shell_ran(const std::string& prefix);

// Real execution is allowed only when BOX_SHELL_EXECUTE=1 is set and the
// process is verifiably sandboxed: its user namespace is not the initial one
// and its network and mount namespaces differ from those named in
// BOX_HOST_NS ("net:<inode> mnt:<inode>", recorded before the sandbox was
// made). Returns the reason when refused.
bool shell_may_execute(std::string* why = nullptr);

// The LAN guard. On the simulated board, multicast membership and sends,
// limited broadcast and raw frames are allowed only while this process's
// network namespace is owned by a user namespace other than the initial one
// (a sandbox made with "unshare --user --net"): a developer running box on the
// host sends nothing onto the LAN. On the board itself always true. Returns
// the reason when refused.
bool lan_traffic_allowed(std::string* why = nullptr);
// The guard at a responder's start: true when open; when closed, logs
// "<service> stays off: <reason>" under `source_file`'s component, once per
// `logged` flag.
bool lan_guard_open(const char* source_file, const char* service, std::atomic<bool>& logged);
