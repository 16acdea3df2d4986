// The overlay logo pages, served by the web server in this process on a free
// loopback port and fetched with curl.
#include "osd_logo_pages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "dir_names.h"
#include "log_capture.h"
#include "services_recorder.h"
#include "shell.h"
#include "web_manager.h"

namespace {

// SetUpTestSuite fills this in before the server starts, and fetch builds its URLs from it, so
// nothing can be fetched before the suite is set up.
int g_port = 0;

struct fetched {
    std::string status;  // "200 image/png"
    std::string body;
};

// curl writes the body to a file and prints only the -w text, so status and body come back
// separately. The target stands inside single quotes in a shell command and must not contain one
// itself. The login matches the one set in SetUpTestSuite.
fetched fetch(const std::string& target) {
    const std::string file = tmp_dir() + "fetched.body";
    // Without this, a request that writes no body would appear to return the body of the request
    // before it.
    unlink(file.c_str());
    fetched f;
    run_client("curl -s -S -m 10 -u admin:pw -o '" + file + "' -w '%{http_code} %{content_type}' 'http://127.0.0.1:" +
                   std::to_string(g_port) + target + "'",
               &f.status, 20);
    f.body = read_text_file(file);
    return f;
}

// The elements of one listed logo, as the page writes them.
std::string logo_xml(const std::string& name, const std::string& type, const std::string& base,
                     const std::string& jpg, long size, long png, long bmp, long jpg_size) {
    auto el = [](const std::string& n, const std::string& v) { return "<" + n + ">" + v + "</" + n + ">\r\n"; };
    // -1 stands for a missing file, so an empty file of size 0 would still count as existing.
    auto exist = [](long s) { return std::string(s == -1 ? "0" : "1"); };
    // The png and bmp names follow from base, but the jpg name is passed in because the file may
    // end in .jpg or .jpeg.
    return "<logo>\r\n" + el("name", name) + el("url", "/get_osd_logo?name=" + name) + el("type", type) +
           el("png", base + ".png") + el("bmp", base + ".bmp") + el("jpg", jpg) + el("size", std::to_string(size)) +
           el("png_size", std::to_string(png)) + el("bmp_size", std::to_string(bmp)) +
           el("jpg_size", std::to_string(jpg_size)) + el("png_exist", exist(png)) + el("bmp_exist", exist(bmp)) +
           el("jpg_exist", exist(jpg_size)) + "</logo>\r\n";
}

// The name must be passed as the reply shows it, with markup already escaped. removed is 1 even
// when four files went, while cleared counts the overlays that lost their logo.
std::string delete_xml(const std::string& result, const std::string& name, int removed, int cleared) {
    return "<osd_logo_delete>\r\n<result>" + result + "</result>\r\n<name>" + name + "</name>\r\n<removed>" +
           std::to_string(removed) + "</removed>\r\n<cleared_osd>" + std::to_string(cleared) +
           "</cleared_osd>\r\n</osd_logo_delete>\r\n";
}

// One server runs for the whole suite. Its settings are changed in this same process, so tests can
// fill g_group directly and see at once what a page did to it.
class LogoPages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_box_root();
        g_port = free_tcp_port();
        // Port and login are set before the start, and the wait below keeps the first fetch from
        // reaching a port that is not yet listening.
        g_sys.http_port1 = (uint32_t)g_port;
        g_sys.http_port1_enable = 1;
        g_sys.http_port2_enable = 0;
        g_sys.https_enable = 0;
        g_sys.html_username = "admin";
        g_sys.html_password = "pw";
        g_sys.http_no_auth = 0;
        set_web_root(tmp_dir() + "web/");
        ASSERT_EQ(start_web_manager(), 0);
        ASSERT_TRUE(wait_for_tcp_port(g_port, 5000));
    }
    static void TearDownTestSuite() { stop_web_manager(); }

    void SetUp() override {
        // The quotes end before logo*, so the shell expands the pattern while the directory name
        // stays quoted.
        run_client("rm -rf '" + config_dir() + "'logo*");
        // A logo name left in any overlay by an earlier test would raise the cleared count of a
        // later deletion.
        for (auto& g : g_group)
            for (auto& s : g.stream)
                for (osd_par& o : s.osd) o = osd_par();
        shell_clear_journal();
        capture_log();
    }
};

} // namespace

TEST_F(LogoPages, ListingGroupsTheFormatsOfEachLogo) {
    // The sizes expected below are the lengths of these texts: 7 for the png, 5 for the jpeg and 3
    // for the bmp.
    write_text_file(config_dir() + "logo_a.png", "1234567");
    write_text_file(config_dir() + "logo_a.jpeg", "12345");
    write_text_file(config_dir() + "logo_b.bmp", "123");
    write_text_file(config_dir() + "logo_c.osd", "bitmap alone is no logo");
    write_text_file(config_dir() + "logo x.png", "invalid name");
    write_text_file(config_dir() + "notlogo.png", "no logo prefix");
    ASSERT_EQ(mkdir((config_dir() + "logo_d.jpg").c_str(), 0755), 0);  // a directory is no file
    const fetched f = fetch("/list_osd_logo");
    EXPECT_EQ(f.status, "200 text/xml");
    // logo_a has two formats but one entry, named after its png. logo_b has no png, so its bmp
    // names it, and its absent jpg gets the default ending. The directory logo_d.jpg still
    // produces an entry, with each size -1.
    EXPECT_EQ(f.body, "<osd_logos>\r\n" +
                          logo_xml("logo_a.png", "png", "logo_a", "logo_a.jpeg", 7, 7, -1, 5) +
                          logo_xml("logo_b.bmp", "bmp", "logo_b", "logo_b.jpg", 3, -1, 3, -1) +
                          logo_xml("logo_d.bmp", "bmp", "logo_d", "logo_d.jpg", -1, -1, -1, -1) + "</osd_logos>\r\n");
    // An empty directory lists nothing.
    run_client("rm -rf '" + config_dir() + "'logo*");
    EXPECT_EQ(fetch("/list_osd_logo").body, "<osd_logos>\r\n</osd_logos>\r\n");
}

TEST_F(LogoPages, SourceFilesAreServedOtherRequestsDeclined) {
    const std::string png = config_dir() + "logo_real.png";
    // A real picture gives binary content, so the comparison with the file also shows that the
    // bytes pass through unchanged.
    ASSERT_EQ(run_client("ffmpeg -v error -y -f lavfi -i testsrc=s=32x16 -frames:v 1 '" + png + "'"), 0);
    write_text_file(config_dir() + "logo_real.jpeg", "jpeg bytes");
    write_text_file(config_dir() + "logo_real.bmp", "bmp bytes");
    write_text_file(config_dir() + "logo_real.osd", "bitmap");
    ASSERT_EQ(mkdir((config_dir() + "logo_dir.png").c_str(), 0755), 0);
    struct {
        const char* query;
        const char* status;
        std::string body;
    } cases[] = {
        {"?name=logo_real.png", "200 image/png", read_text_file(png)},
        {"?name=logo_real.jpeg", "200 image/jpeg", "jpeg bytes"},
        {"?name=logo_real.bmp", "200 image/bmp", "bmp bytes"},
        {"?name=logo_real.osd", "404 ", ""},       // not a source extension
        {"?name=..%2Fbox%2Flogo_real.png", "404 ", ""},  // no paths
        {"?name=logo_none.png", "404 ", ""},
        {"?name=logo_dir.png", "404 ", ""},
        {"", "404 ", ""},
    };
    for (const auto& c : cases) {
        const fetched f = fetch(std::string("/get_osd_logo") + c.query);
        // A 404 is cut to its first four characters, so the content type sent with a refusal does
        // not matter. Other replies must match in status and type.
        EXPECT_EQ(f.status.substr(0, 4) == "404 " ? std::string("404 ") : f.status, c.status) << c.query;
        if (f.status.compare(0, 3, "200") == 0) {
            EXPECT_EQ(f.body, c.body) << c.query;
        }
    }
}

// The request names logo_a.jpg, which is not on disk, yet the four logo_a files go, because the
// extension does not limit the deletion. logo_ab.png shares the beginning of the name and must
// stay.
TEST_F(LogoPages, DeletionRemovesEveryFormatAndDetachesOverlays) {
    for (const char* f : {"logo_a.png", "logo_a.bmp", "logo_a.jpeg", "logo_a.osd", "logo_ab.png"})
        write_text_file(config_dir() + f, "x");
    osd_par& logo = g_group[0].stream[0].osd[0];
    logo.type = 1;
    logo.enable = 1;
    logo.bmp = "logo_a.png";
    // A text overlay that also carries a logo name: it loses the name but stays enabled, unlike
    // the logo overlay above.
    osd_par& text = g_group[1].stream[2].osd[3];
    text.type = 0;
    text.enable = 1;
    text.bmp = "logo_a.bmp";
    osd_par& other = g_group[3].stream[3].osd[1];
    other.type = 1;
    other.enable = 1;
    other.bmp = "logo_ab.png";
    services_recorder services;
    const fetched f = fetch("/del_osd_logo?name=logo_a.jpg");
    EXPECT_EQ(f.status, "200 text/xml");
    // Four files went but removed is 1; cleared is 2, for the logo and the text overlay.
    EXPECT_EQ(f.body, delete_xml("succeed", "logo_a.jpg", 1, 2));
    std::set<std::string> logos;
    // The directory may hold other files, so only names beginning with logo are compared.
    for (const std::string& n : dir_names(config_dir()))
        if (n.compare(0, 4, "logo") == 0) logos.insert(n);
    EXPECT_EQ(logos, std::set<std::string>{"logo_ab.png"});
    EXPECT_EQ(logo.bmp.get(), "");
    EXPECT_EQ(logo.enable, 0);
    EXPECT_EQ(text.bmp.get(), "");
    EXPECT_EQ(text.enable, 1);  // a text entry keeps showing its text
    EXPECT_EQ(other.bmp.get(), "logo_ab.png");
    EXPECT_EQ(other.enable, 1);
    // The order matters: the settings are checked before they are saved, and the overlays are told
    // of the change last.
    EXPECT_EQ(services.calls(), (std::vector<std::string>{"check_config", "save_config", "change_osd"}));
    EXPECT_TRUE(shell_ran("sync"));
}

// The rows share the files and the overlay prepared before the loop, while the recorder and the
// journal start afresh for each row.
TEST_F(LogoPages, DeletionEdgeCases) {
    struct {
        const char* what;
        std::string query;
        std::string reply;
        bool services, sync;
    } cases[] = {
        {"no name", "", delete_xml("failed", "", 0, 0), false, false},
        {"a path", "?name=logo%2Fa.png", delete_xml("failed", "logo/a.png", 0, 0), false, false},
        {"markup", "?name=%3Clogo%3E.png", delete_xml("failed", "&lt;logo&gt;.png", 0, 0), false, false},
        {"nothing anywhere", "?name=logo_none.png", delete_xml("failed", "logo_none.png", 0, 0), false, false},
        {"only overlays", "?name=logo_gone.bmp", delete_xml("succeed", "logo_gone.bmp", 0, 1), true, false},
        {"an undeletable file", "?name=logo_e.png", delete_xml("failed", "logo_e.png", 1, 0), false, true},
    };
    // The overlay names the png and the request the bmp, with no file of either on disk. Clearing
    // the overlay alone is enough for the reply to be succeed.
    g_group[2].stream[1].osd[2].bmp = "logo_gone.png";
    // A directory with a file in it cannot be unlinked, so this one name fails while logo_e.bmp
    // beside it can still go. That gives failed together with removed 1.
    ASSERT_EQ(mkdir((config_dir() + "logo_e.png").c_str(), 0755), 0);
    write_text_file(config_dir() + "logo_e.png/inside", "keeps the directory");
    write_text_file(config_dir() + "logo_e.bmp", "deletable");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services_recorder services;
        shell_clear_journal();
        EXPECT_EQ(fetch("/del_osd_logo" + c.query).body, c.reply);
        EXPECT_EQ(!services.calls().empty(), c.services);
        // Saving the configuration syncs on its own; the deletion adds one when a file went.
        const std::vector<std::string> ran = shell_journal();
        // The row with only overlays expects 1 + 0 syncs, the undeletable file 0 + 1, and the
        // refused names none.
        EXPECT_EQ(std::count(ran.begin(), ran.end(), "sync"), (c.services ? 1 : 0) + (c.sync ? 1 : 0));
    }
    // The failure is logged; the other files of the logo went all the same.
    EXPECT_EQ(count_captured("delete " + config_dir() + "logo_e.png fail errno=21"), 1u);
    EXPECT_EQ(access((config_dir() + "logo_e.bmp").c_str(), F_OK), -1);
    EXPECT_EQ(g_group[2].stream[1].osd[2].bmp.get(), "");
}
