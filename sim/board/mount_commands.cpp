/*
 * Answers the ntfs-3g, NFS and CIFS mount commands by splitting the command line into words,
 * checking its form and making the mount through the block device seam. Only the directory passes
 * through appliance_path; the source goes on as written. Each command must have its words in
 * exactly the expected order, and any other form gets an error status with no mount tried.
 * sim_answer_mount_commands has to run before the shell seam knows these answers.
 */
#include "board/mount_commands.h"

#include <errno.h>
#include <sys/mount.h>

#include <cstring>

#include "current_dir.h"
#include "device_seams.h"
#include "log.h"

namespace {

// A credentials file is a few short lines; more is not read.
const size_t credentials_limit = 4096;

bool begins(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The options word "a,b=c,..." as its parts.
std::vector<std::string> options_of(const std::string& word) { return split_text(word, ','); }

// The mount flags an options word asks for.
unsigned long flags_of(const std::string& word) {
    // Words not listed are ignored: "rw,nodev,vers=3" gives MS_NODEV alone, and the rest does not
    // reach the seam, whose last argument stays empty.
    unsigned long flags = 0;
    for (const std::string& o : options_of(word)) {
        if (o == "ro") flags |= MS_RDONLY;
        if (o == "nodev") flags |= MS_NODEV;
        if (o == "nosuid") flags |= MS_NOSUID;
        if (o == "noexec") flags |= MS_NOEXEC;
    }
    return flags;
}

int mount_status(const std::string& source, const std::string& dir, const std::string& fstype,
                 const std::string& options) {
    if (device::block().mount(source, appliance_path(dir), fstype, flags_of(options), "") == 0) return 0;
    log_info_c(__FILE__, "simulated mount of %s on %s failed: %s", source.c_str(), dir.c_str(), strerror(errno));
    // 32 is the status mount uses for a failed mount.
    return 32;
}

} // namespace

// Splits as a shell does for blanks, single quotes and backslashes; double quotes are ordinary
// characters here. Neighbouring pieces join into one word: 'it'\''s' gives it, then a quote, then
// s, so "it's".
std::vector<std::string> shell_words(const std::string& cmd) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from the word's text so that '' still yields an empty word.
    bool in_word = false;
    for (size_t i = 0; i < cmd.size(); i++) {
        char c = cmd[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            size_t end = cmd.find('\'', i + 1);
            // A quote that is never closed runs to the end of the command.
            if (end == std::string::npos) end = cmd.size();
            word += cmd.substr(i + 1, end - i - 1);
            in_word = true;
            i = end;
        } else if (c == '\\' && i + 1 < cmd.size()) {
            word += cmd[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

shell_reply sim_ntfs_3g_answer(const std::string& cmd) {
    shell_reply reply;
    std::vector<std::string> w = shell_words(cmd);
    // ntfs-3g [-o <options>] <device> <dir>
    unsigned long flags = 0;
    if (w.size() == 5 && w[1] == "-o") {
        flags = flags_of(w[2]);
        // Removes "-o" and its value, so both forms are down to program, device and directory for
        // the check below.
        w.erase(w.begin() + 1, w.begin() + 3);
    }
    if (w.size() != 3) {
        reply.status = 11;
        return reply;
    }
    if (device::block().mount(w[1], appliance_path(w[2]), "fuseblk", flags, "") == 0) return reply;
    // errno is read straight after the failed mount, before another call can change it.
    reply.status = errno == EINVAL ? 12 : 21;
    log_info_c(__FILE__, "simulated ntfs-3g of %s failed: %s", w[1].c_str(), strerror(errno));
    return reply;
}

shell_reply sim_mount_nfs_answer(const std::string& cmd) {
    shell_reply reply;
    const std::vector<std::string> w = shell_words(cmd);
    // mount -t nfs -o <options> <source> <dir>
    if (w.size() != 7 || w[0] != "mount" || w[1] != "-t" || w[2] != "nfs" || w[3] != "-o") {
        reply.status = 1;
        return reply;
    }
    reply.status = mount_status(w[5], w[6], "nfs", w[4]);
    return reply;
}

shell_reply sim_mount_cifs_answer(const std::string& cmd) {
    shell_reply reply;
    const std::vector<std::string> w = shell_words(cmd);
    // mount.cifs <share> <dir> -o <options>
    if (w.size() != 5 || w[3] != "-o") {
        reply.status = 1;
        return reply;
    }
    bool guest = false, credentials = false;
    for (const std::string& o : options_of(w[4])) {
        if (o == "guest") guest = true;
        if (!begins(o, "credentials=")) continue;
        // mount.cifs reads the file as the calling user: both lines must be there.
        const std::string text = file2string(o.substr(12), credentials_limit);
        bool user = false, pass = false;
        for (const std::string& line : split_text(text, '\n')) {
            user = user || begins(line, "username=");
            pass = pass || begins(line, "password=");
        }
        // One incomplete file fails the whole command, even if "guest" is given too.
        if (!user || !pass) {
            log_info_c(__FILE__, "simulated mount.cifs: credentials file unreadable or incomplete");
            reply.status = 32;
            return reply;
        }
        credentials = true;
    }
    // Without a login of either kind the mount is refused before the seam is asked.
    if (!guest && !credentials) {
        reply.status = 32;
        return reply;
    }
    reply.status = mount_status(w[1], w[2], "cifs", w[4]);
    return reply;
}

void sim_answer_mount_commands() {
    // The keys end in a blank, so a program whose name merely begins the same way is not taken for
    // this one.
    shell_board_answer(runtime_dir() + "ntfs-3g ", sim_ntfs_3g_answer);
    shell_board_answer("mount -t nfs ", sim_mount_nfs_answer);
    shell_board_answer(runtime_dir() + "mount.cifs ", sim_mount_cifs_answer);
}
