// The board's mount programs answer the shell seam by mounting its disks and
// shares through the block seam.
#include "board/mount_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "box_process.h"
#include "current_dir.h"
#include "device_seams.h"
#include "shell.h"

namespace {

// Each test starts with reset devices and an empty mount table, so the text of /proc/mounts can be
// compared as a whole after a single mount.
class MountCommands : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_box_root();
        device::sim::reset_all();
        // A script left by an earlier test would win over the board's answers.
        shell_clear_script();
        sim_answer_mount_commands();
        make_dirs(root_ + "/tmp/disk");
        write_text_file(root_ + "/proc/mounts", "");
    }
    void TearDown() override {
        device::sim::reset_all();
        // Exports and shares are plain directories under here; one left behind would let a later
        // mount succeed where a refusal is expected.
        remove_tree(root_ + "/sim/board");
    }
    std::string root_;
};

// Quotes group words without becoming part of them. In 'it'\''s' the quote closes, an escaped
// quote follows and a new quoted piece opens, all joined into the one word it's. An empty pair of
// quotes still counts as a word, and an unclosed quote runs to the end.
TEST(ShellWords, AsTheShellSplitsThem) {
    struct {
        const char* cmd;
        std::vector<std::string> words;
    } cases[] = {
        {"mount -t nfs", {"mount", "-t", "nfs"}},
        {"  a   b  ", {"a", "b"}},
        {"x 'a b' c", {"x", "a b", "c"}},
        {"x 'it'\\''s' y", {"x", "it's", "y"}},
        {"x ''", {"x", ""}},
        {"x 'unclosed", {"x", "unclosed"}},
        {"x a\\ b", {"x", "a b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_words(c.cmd), c.words) << c.cmd;
    EXPECT_EQ(shell_words(shell_quote("//nas/it's here")), std::vector<std::string>{"//nas/it's here"});
}

TEST_F(MountCommands, NfsMountsTheBoardsExport) {
    const std::string cmd = "mount -t nfs -o tcp,nolock,soft,timeo=50,retrans=2,intr ";
    EXPECT_EQ(box_system(cmd + "'10.0.0.5:/export/rec' " + disk_dir()), 32);
    EXPECT_FALSE(device::block().is_mountpoint("/tmp/disk"));
    make_dirs(root_ + "/sim/board/nfs/10.0.0.5/export/rec");
    EXPECT_EQ(box_system(cmd + "'10.0.0.5:/export/rec' " + disk_dir()), 0);
    EXPECT_TRUE(device::block().is_mountpoint("/tmp/disk"));
    EXPECT_EQ(read_text_file(root_ + "/proc/mounts"), "10.0.0.5:/export/rec /tmp/disk nfs rw 0 0\n");
    EXPECT_EQ(box_system(cmd + "'10.0.0.5:/export/rec' " + disk_dir()), 32) << "already mounted";
    // Without a source and a mount point the answer is 1, distinct from the 32 of a mount that
    // failed.
    EXPECT_EQ(box_system("mount -t nfs -o x"), 1);
}

TEST_F(MountCommands, CifsGuestOrCredentialsFile) {
    make_dirs(root_ + "/sim/board/smb/nas/video");
    const std::string head = runtime_dir() + "mount.cifs '//nas/video' " + disk_dir();
    EXPECT_EQ(box_system(head + " -o soft,intr"), 32) << "neither guest nor credentials";
    const std::string creds = root_ + "/tmp/creds";
    write_text_file(creds, "username=rec\n");
    // The credentials file exists but has no password yet, which is refused just like the missing
    // file below.
    EXPECT_EQ(box_system(head + " -o credentials=" + creds + ",soft,intr,echo_interval=30"), 32);
    EXPECT_EQ(box_system(head + " -o credentials=" + root_ + "/tmp/none,soft"), 32);
    EXPECT_FALSE(device::block().is_mountpoint("/tmp/disk"));
    write_text_file(creds, "username=rec\npassword=p w\n");
    EXPECT_EQ(box_system(head + " -o credentials=" + creds + ",soft,intr,echo_interval=30"), 0);
    EXPECT_EQ(read_text_file(root_ + "/proc/mounts"), "//nas/video /tmp/disk cifs rw 0 0\n");
    // The mount point must be free again, as a second mount on it would be refused.
    ASSERT_EQ(device::block().umount("/tmp/disk", 0), 0);
    EXPECT_EQ(box_system(head + " -o guest,soft,intr,echo_interval=30"), 0);
    EXPECT_EQ(box_system(runtime_dir() + "mount.cifs '//nas/other' " + disk_dir() + " -o guest"), 32);
}

TEST_F(MountCommands, Ntfs3gMountsOnlyNtfs) {
    std::string image = root_ + "/sim/sde1.img";
    std::string head(4096, '\0');
    // Bytes 3 to 10 of a boot sector hold the eight-character, blank-padded name by which exFAT
    // and NTFS volumes are told apart.
    head.replace(3, 8, "EXFAT   ");
    write_text_file(image, head);
    device::sim::block().attach_device({"/dev/sde1", image, 0, 4096, 512, "/dev/sde"});
    // The codes tell the failures apart: 12 for a device that is not NTFS, 21 for a device that
    // does not exist, 11 for a missing mount point.
    EXPECT_EQ(box_system(runtime_dir() + "ntfs-3g /dev/sde1 " + disk_dir()), 12);
    EXPECT_EQ(box_system(runtime_dir() + "ntfs-3g /dev/sdz1 " + disk_dir()), 21);
    EXPECT_EQ(box_system(runtime_dir() + "ntfs-3g /dev/sde1"), 11);
    head.replace(3, 8, "NTFS    ");
    write_text_file(image, head);
    EXPECT_EQ(box_system(runtime_dir() + "ntfs-3g /dev/sde1 " + disk_dir()), 0);
    EXPECT_EQ(read_text_file(root_ + "/proc/mounts"), "/dev/sde1 /tmp/disk fuseblk rw 0 0\n");
    // Options before the device reach the mount as its flags.
    ASSERT_EQ(device::block().umount("/tmp/disk", 0), 0);
    EXPECT_EQ(box_system(runtime_dir() + "ntfs-3g -o nodev,nosuid,noexec /dev/sde1 " + disk_dir()), 0);
    // The flags are nosuid 2, nodev 4 and noexec 8, together 0xe. The journal has the mount point
    // with its trailing slash, while /proc/mounts lists it without.
    EXPECT_EQ(device::sim::block().journal().back(), "mount /dev/sde1 /tmp/disk/ fuseblk 0xe");
}

} // namespace
