// Uploads to the real program, sent by curl as the web page's form does: a
// certificate and key land at their places (the key owner-only), a logo is
// converted and stored, one over the pixel limit refused, and "/up_progress"
// tells each outcome; an update package signed with a key made
// by openssl is checked, unpacked in a private directory and run through the
// seams, after which the device reboots (the process ends). A package signed
// by another key changes nothing.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "box_process.h"

namespace {

// Each test gets its own process, with configuration and verification key written before it
// starts. A test posts a file with upload() under an id of its choosing, then passes the same id
// to final_progress() for the verdict, because the upload's response body is the same for accepted
// and refused files.
class Uploads : public ::testing::Test {
protected:
    void SetUp() override {
        http_ = free_tcp_port();
        // One HTTP listener is left on, at a free port; RTSP also gets a free port, so a run does
        // not depend on fixed port numbers.
        box_ = std::make_unique<box_process>(std::map<std::string, std::string>{
            {"http_port1", std::to_string(http_)},
            {"http_port2_enable", "0"},
            {"https_port1_enable", "0"},
            {"https_port2_enable", "0"},
            {"rtsp_port1", std::to_string(free_tcp_port())},
            {"rtsp_port2_enable", "0"},
            {"rtmp_port_enable", "0"}});
        // Input 0 is described as 320x240 at 30 fps, inputs 1 to 3 as absent. The repeated mkdir
        // fails harmlessly after the first pass.
        for (int n = 0; n < 4; ++n) {
            mkdir((box_->root() + "/sim").c_str(), 0755);
            write_text_file(box_->root() + "/sim/input" + std::to_string(n) + ".conf",
                            n == 0 ? "width=320\nheight=240\nfps=30\n" : "present=0\n");
        }
        keys_ = make_temp_dir("upkeys") + "/";
        ASSERT_EQ(run_client("cd " + keys_ +
                             " && openssl ecparam -name prime256v1 -genkey -noout -out ec.key"
                             " && openssl pkey -in ec.key -pubout -out ec.pub"
                             " && openssl ecparam -name prime256v1 -genkey -noout -out other.key"),
                  0);
        mkdir((box_->root() + "/etc").c_str(), 0755);
        mkdir((box_->root() + "/etc/box").c_str(), 0755);
        // Only the public half of ec.key is installed, so a package signed with other.key has a
        // well-formed signature that does not match.
        write_text_file(box_->root() + "/etc/box/update_key.pem", read_text_file(keys_ + "ec.pub"));
        ASSERT_TRUE(box_->start());
        ASSERT_TRUE(wait_for_tcp_port(http_, 15000)) << box_->log();
    }
    void TearDown() override {
        // Runs even when an ASSERT in SetUp failed; box_ is created before the first of them, so
        // it is not null here.
        box_->stop();
        remove_tree(keys_);
    }
    // `name` replaces the local file name in the form, so the same archive can be sent under
    // whatever name a case needs.
    std::string upload(const std::string& file, const std::string& name, const std::string& id) {
        std::string out;
        run_client("curl -s -S -m 60 -u admin:cujeg -F 'upgrade=@" + file + ";filename=" + name +
                       "' 'http://127.0.0.1:" + std::to_string(http_) + "/upgrade?id=" + id + "'",
                   &out, 90);
        return out;
    }
    std::string progress(const std::string& id) {
        std::string out;
        run_client("curl -s -m 10 'http://127.0.0.1:" + std::to_string(http_) + "/up_progress?id=" + id +
                       "&user=admin&pass=cujeg'",
                   &out, 20);
        return out;
    }
    // Polls every 50 ms, up to 300 times, until "1" or a negative code. An empty reply or any
    // other value, such as "0", keeps it waiting; on timeout the last value is returned, so the
    // caller's comparison shows it.
    std::string final_progress(const std::string& id) {
        std::string p;
        for (int i = 0; i < 300; i++, usleep(50000)) {
            p = progress(id);
            if (p == "1" || (!p.empty() && p[0] == '-')) break;
        }
        return p;
    }
    // Signs `archive` with `key` and appends the trailer.
    std::string make_package(const std::string& archive, const std::string& key) {
        const std::string pkg = keys_ + key + ".pkg";
        // The layout is archive, signature, 4-byte big-endian signature length, then the 8-byte
        // mark. The length is stored because DER ECDSA signatures vary in size: 300000 archive
        // bytes with a 71-byte signature give 300083. `archive` must be an absolute path, as the
        // command changes directory first.
        EXPECT_EQ(run_client("cd " + keys_ + " && openssl dgst -sha256 -sign " + key + ".key -out " + key + ".sig " +
                             archive +
                             " && /usr/bin/python3 -c \"import sys, struct; a = open(sys.argv[1], 'rb').read(); "
                             "s = open(sys.argv[2], 'rb').read(); open(sys.argv[3], 'wb').write(a + s + "
                             "struct.pack('>I', len(s)) + b'BOXSIG01')\" " +
                             archive + " " + key + ".sig " + pkg),
                  0);
        return pkg;
    }

    int http_ = 0;
    std::unique_ptr<box_process> box_;
    // Ends in '/', so file names are appended directly.
    std::string keys_;
};

TEST_F(Uploads, CertificateKeyAndSignedPackage) {
    const std::string dots(16384, '.');
    write_text_file(keys_ + "cert", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(upload(keys_ + "cert", "public.pem", "cert"), dots);
    EXPECT_EQ(final_progress("cert"), "1");
    EXPECT_EQ(read_text_file(box_->root() + "/box/public.crt"), read_text_file(keys_ + "cert"));
    EXPECT_EQ(upload(keys_ + "ec.key", "private.pem", "key"), dots);
    EXPECT_EQ(final_progress("key"), "1");
    struct stat st;
    ASSERT_EQ(stat((box_->root() + "/box/private.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An id that was never uploaded reads "0", which final_progress() does not take as an outcome.
    EXPECT_EQ(progress("never"), "0");

    // Logos are converted and stored in the configuration directory.
    ASSERT_EQ(run_client("cd " + keys_ +
                         " && ffmpeg -v error -y -f lavfi -i testsrc=s=64x32 -frames:v 1 small.png"
                         " && ffmpeg -v error -y -f lavfi -i testsrc=s=1281x720 -frames:v 1 large.png"),
              0);
    EXPECT_EQ(upload(keys_ + "small.png", "logo_1.png", "logo"), dots);
    EXPECT_EQ(final_progress("logo"), "1");
    EXPECT_EQ(read_text_file(box_->root() + "/box/logo_1.png"), read_text_file(keys_ + "small.png"));
    EXPECT_EQ(access((box_->root() + "/box/logo_1.osd").c_str(), F_OK), 0);
    // 1281x720 is 922320 pixels, 720 more than 1280x720.
    EXPECT_EQ(upload(keys_ + "large.png", "logo_2.png", "large"), dots);
    EXPECT_EQ(final_progress("large"), "-8");
    EXPECT_NE(access((box_->root() + "/box/logo_2.png").c_str(), F_OK), 0);

    ASSERT_EQ(run_client("head -c 300000 /dev/urandom > " + keys_ + "archive"), 0);
    // The refused package goes first, since the accepted one ends the process.
    EXPECT_EQ(upload(make_package(keys_ + "archive", "other"), "uk_2024.bin", "bad"), dots);
    EXPECT_EQ(final_progress("bad"), "-13");
    EXPECT_TRUE(box_->running());

    // No progress check follows, as the process may be gone before it could answer; the exit
    // status and log are checked instead.
    EXPECT_EQ(upload(make_package(keys_ + "archive", "ec"), "uk_2024.bin", "good"), dots);
    EXPECT_EQ(box_->wait_exit(30000), 0) << "the reboot ends the process\n" << box_->log();
    EXPECT_NE(box_->log().find("ret == 0"), std::string::npos) << box_->log();
    // The verified archive, without its trailer, in a private directory.
    std::string unpacked;
    // The directory's full name is not known beforehand, so it is found by its "uk." prefix. If
    // /tmp cannot be opened, `unpacked` stays empty and the assertion below fails.
    if (DIR* d = opendir((box_->root() + "/tmp").c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "uk.", 3) == 0) unpacked = box_->root() + "/tmp/" + e->d_name;
        closedir(d);
    }
    ASSERT_FALSE(unpacked.empty());
    ASSERT_EQ(stat(unpacked.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 random bytes.
    EXPECT_TRUE(read_text_file(unpacked + "/uk.rar") == read_text_file(keys_ + "archive"));
}

} // namespace
