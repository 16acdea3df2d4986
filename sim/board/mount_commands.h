#pragma once
// Answers of the simulated board's mount programs to the shell seam, which
// never runs anything outside a test sandbox. Each answer mounts through the
// block seam (device::block()), as the program would through the kernel:
//   "<runtime>ntfs-3g <device> <dir>"              the device as "fuseblk"
//   "mount -t nfs -o <options> <host:/path> <dir>" the board's export
//                                                  sim/board/nfs/<host><path>
//   "<runtime>mount.cifs <//host/share> <dir> -o <options>"
//                                                  the board's share
//                                                  sim/board/smb/<host>/<share>
// Shell words may be single-quoted. <dir> is the path as box names it (under
// BOX_ROOT on the simulated board). A "credentials=<file>" option must name a
// readable file with "username=" and "password=" lines, as mount.cifs reads
// it; the values are never logged. Status 0 when mounted, otherwise the
// program's failure status (ntfs-3g: 12 not NTFS, 21 any other failure;
// mount and mount.cifs: 32, or 1 for a malformed command line).
#include <string>
#include <vector>

#include "shell.h"

// The words of a command line: blanks separate, single quotes group, and
// '\'' inside a quoted word stands for a quote (what shell_quote writes).
std::vector<std::string> shell_words(const std::string& cmd);

shell_reply sim_ntfs_3g_answer(const std::string& cmd);
shell_reply sim_mount_nfs_answer(const std::string& cmd);
shell_reply sim_mount_cifs_answer(const std::string& cmd);
// Installs the three answers in the shell seam.
void sim_answer_mount_commands();
