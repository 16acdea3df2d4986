/*
 * Exercises the 4G modem code from single serial settings up to a whole simulated module. The
 * fixtures widen step by step: SetTty applies settings texts to a pty and a plain node, G4Manager
 * feeds scripted lsusb output to the detection, Exchange holds the module's end of a port and
 * stays silent, floods it or sends chosen bytes, and G4WithModem runs the bring-up and polling
 * against a simulated module. The code under test keeps its state in globals, and the shell
 * script, shell journal and serial seam are shared too, so the order of resets, scripts and calls
 * inside a test matters.
 */
#include "g4_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "log.h"
#include "log_capture.h"
#include "modem_fixture.h"
#include "run_timer.h"
#include "shell.h"

namespace {

using std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so the time limits checked below
// hold.
double seconds_since(steady_clock::time_point t0) {
    return std::chrono::duration<double>(steady_clock::now() - t0).count();
}


// ------------------------------------------------------------ set_tty

// The pty takes speeds and the raw settings; a plain node stands in for a
// port whose control flags (character size, parity) a pty cannot show: the
// serial seam keeps what was applied to it.
class SetTty : public ::testing::Test {
protected:
    // The box root comes first because the plain node is a file under it, which open_port then
    // finds by its device name alone. The seam is reset before the pty is made, so ports and
    // failures of an earlier test do not carry over.
    void SetUp() override {
        root_ = test_box_root();
        device::sim::serial().reset();
        master_ = device::sim::serial().create_port("/dev/ttyUSB9");
        ASSERT_GE(master_, 0);
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
        fd_ = device::serial().open_port("/dev/ttyUSB9", O_RDWR | O_NOCTTY);
        ASSERT_GE(fd_, 0);
        write_text_file(root_ + "/dev/ttyUSB8", "");
        plain_ = device::serial().open_port("/dev/ttyUSB8", O_RDWR);
        ASSERT_GE(plain_, 0);
    }
    void TearDown() override {
        close(fd_);
        close(plain_);
        close(master_);
    }
    // Puts the plain port into a known state, applies the text and returns what the seam holds for
    // the port afterwards. The start has flags set in all four groups and a speed of 9600, so a
    // test can tell a flag that was cleared or kept from one that was never there.
    struct termios applied(const std::string& settings) {
        struct termios t {};
        t.c_cflag = CS8 | CREAD | PARENB;
        t.c_iflag = ICRNL | IXON;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        // A regular file has no terminal attributes of its own, so the starting set has to go in
        // through the seam.
        device::serial().set_attributes(plain_, t);
        EXPECT_EQ(set_tty(plain_, settings), 0) << settings;
        EXPECT_TRUE(device::sim::serial().applied("/dev/ttyUSB8", t));
        return t;
    }
    std::string root_;
    int master_ = -1, fd_ = -1, plain_ = -1;
};

TEST_F(SetTty, SettingsTextsOnAPty) {
    ASSERT_EQ(set_tty(fd_, "115200 raw"), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd_, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    // With VMIN 1 and VTIME 0 a read waits for at least one byte and no timer ends it; a time
    // limit has to come from the caller.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    t = applied("115200 raw");
    EXPECT_EQ(t.c_cflag & (CSIZE | CREAD | PARENB | CSTOPB), tcflag_t(CS8 | CREAD | PARENB)); // kept
    EXPECT_EQ(t.c_iflag | t.c_oflag | t.c_lflag, 0u);
}

TEST_F(SetTty, WordsOfTheTable) {
    struct termios t = applied("cs7 -parenb");
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS7));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);

    // A negated size clears the CSIZE bits. CS5 is the value with none of them set, so "-cs8" ends
    // at five bits and not at the eight it started with.
    t = applied("-cs8");
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS5));

    // Unknown words are skipped, the rest applies; "-" before a speed or raw
    // changes nothing.
    t = applied("bogus\tcstopb\n-115200 -raw 4800 tab3 -icrnl");
    // Tab, newline and space all separate words. ICRNL goes because of its own "-icrnl", while
    // IXON and ICANON remain from the start in applied(), which shows that "-raw" did nothing. The
    // speed comes from 4800 alone.
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B4800));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B4800));
    EXPECT_EQ(t.c_oflag & TABDLY, tcflag_t(TAB3));
    EXPECT_EQ(t.c_iflag & ICRNL, 0u);
    EXPECT_NE(t.c_iflag & IXON, 0u);
    EXPECT_NE(t.c_lflag & ICANON, 0u);

    // Delay choices set their value within the mask; the 0 form clears.
    t = applied("cr2 cr0 nl1 -echo tostop hubcl parodd clocal ixoff iexten");
    // Words act from left to right: cr2 sets the delay bits and the later cr0 clears them again.
    EXPECT_EQ(t.c_oflag & CRDLY, tcflag_t(CR0));
    EXPECT_EQ(t.c_oflag & NLDLY, tcflag_t(NL1));
    EXPECT_EQ(t.c_lflag & ECHO, 0u);
    EXPECT_EQ(t.c_lflag & (TOSTOP | IEXTEN), tcflag_t(TOSTOP | IEXTEN));
    EXPECT_EQ(t.c_cflag & (HUPCL | PARODD | CLOCAL), tcflag_t(HUPCL | PARODD | CLOCAL));
    EXPECT_NE(t.c_iflag & IXOFF, 0u);
}

TEST_F(SetTty, FailsWhenTheSettingsCannotBeReadOrApplied) {
    // Each injected error is taken back with 0 before the next one is set. A read that still
    // failed would hide whether a failed write is reported.
    device::sim::serial().fail("get_attributes", EIO);
    EXPECT_EQ(set_tty(fd_, "115200 raw"), -1);
    device::sim::serial().fail("get_attributes", 0);
    device::sim::serial().fail("set_attributes", EIO);
    EXPECT_EQ(set_tty(fd_, "115200 raw"), -1);
    device::sim::serial().fail("set_attributes", 0);
    // A text with no known word is no error: the settings are read and written back, and the
    // result is 0.
    EXPECT_EQ(set_tty(fd_, "nothing known here"), 0);
}

// ------------------------------------------------- detection and state

class G4Manager : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        shell_clear_script();
        shell_clear_journal();
        g4_manager_reset();
    }
    // A scripted answer left behind would also reach tests that expect the simulated module's own
    // output.
    void TearDown() override {
        shell_clear_script();
        g4_manager_reset();
    }
};

// Each row scripts one lsusb output and counts how often the command ran. Every table entry tried
// costs one run, so the count gives the position of the match: 1e0e:9011 is third and takes 3
// runs, while no match takes all 5 and ends with type -1 and usb0.
TEST_F(G4Manager, DetectionProbesTheTableInOrderWithLsusbEachTime) {
    struct {
        const char* lsusb;
        int type;
        const char* ifname;
        size_t probes;
    } cases[] = {
        {"", -1, "usb0", 5},
        {"Bus 001 Device 002: ID 12d1:15c1 x\n", 0, "usb0", 1},
        {"Bus 001 Device 002: ID 1e0e:9001 x\n", 1, "wwan0", 2},
        {"Bus 001 Device 002: ID 1e0e:9011 x\n", 2, "usb0", 3},
        {"Bus 001 Device 002: ID 05c6:90db x\n", 10, "wwan0", 4},
        {"Bus 001 Device 002: ID 2cb7:0104 x\n", 11, "wwan0", 5},
        // Two modules: the first row of the table wins.
        {"ID 2cb7:0104 x\nID 1e0e:9001 y\n", 1, "wwan0", 2},
    };
    for (const auto& c : cases) {
        // The reset makes every row start undetected, and the cleared journal makes count_ran see
        // this row's runs only.
        g4_manager_reset();
        shell_clear_journal();
        shell_script("lsusb", 0, c.lsusb);
        // No row expects "none", so a detection that leaves the interface name alone is noticed,
        // in the row without a module too.
        g_sys.g4_ifname = "none";
        EXPECT_EQ(get_4g_module_type(), c.type) << c.lsusb;
        EXPECT_EQ(g_sys.g4_type.load(), c.type);
        EXPECT_EQ(g_sys.g4_ifname.get(), c.ifname);
        EXPECT_EQ(count_ran("lsusb"), c.probes) << c.lsusb;
        EXPECT_EQ(g4_dev_exist(), c.type != -1);
    }
}

// Without a module the getters return fixed values instead of failing. The dial mode falls back to
// -1, which keeps it apart from 0, a mode that a module can report.
TEST_F(G4Manager, NoModuleFallbacks) {
    shell_script("lsusb", 0, "");
    ASSERT_FALSE(g4_dev_exist());
    EXPECT_EQ(get_4g_module_name(), "unknown");
    EXPECT_EQ(get_4g_module_imei(), "unkown");
    EXPECT_EQ(g4_imei(), "unkown");
    EXPECT_EQ(get_4g_gps(), "unknown");
    EXPECT_EQ(read_4g_module_status(), 0);
    EXPECT_EQ(get_4g_module_rndis_dialmode(), -1);
    EXPECT_EQ(g_g4_service_provider.get(), "unkown");
    EXPECT_FALSE(g4_connected());
}

TEST_F(G4Manager, StatusCopiesThePublishedState) {
    // The nines show which outputs are written: all four numbers must come back as 0, while the
    // mode keeps the caller's text until one has been set.
    std::string mode = "caller's";
    uint32_t strength = 9, status = 9, online = 9, cme = 9;
    g4_status(mode, strength, status, online, cme);
    EXPECT_EQ(mode, "caller's"); // no mode parsed yet
    EXPECT_EQ(online, 0u);
    EXPECT_EQ(strength + status + cme, 0u);

    g_g4_strength = 57;
    g_g4_status = 1;
    g_g4_cme_error = 5;
    // The connection time is a run_timer value, here 40 seconds in the past. The online time is
    // the distance from it to now, so it is 40 or slightly more, and the limit of 45 leaves room
    // for a slow run.
    g_g4_connected_time = int32_t(run_timer()) - 40;
    g4_set_mode("LTE");
    g4_status(mode, strength, status, online, cme);
    EXPECT_EQ(mode, "LTE");
    EXPECT_EQ(strength, 57u);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(cme, 5u);
    EXPECT_GE(online, 40u);
    EXPECT_LE(online, 45u);
    EXPECT_TRUE(g4_connected());
}

TEST_F(G4Manager, TrafficCountersFromTheDeviceTable) {
    // Received bytes are the first number after the colon and sent bytes the ninth, so wwan0 gives
    // 5368709120 and 10240. The first needs more than 32 bits. The wwan01 row begins with the same
    // letters as wwan0 and must not be taken for it.
    const std::string table =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls\n"
        "    lo: 1024000     100    0    0    0     0          0         0  2048000     100    0    0    0     0\n"
        " wwan0: 5368709120 4000 0 0 0 0 0 0 10240 30 0 0 0 0 0 0\n"
        "wwan01: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
        "  eth0: 12 broken\n";
    uint64_t rx = 0, tx = 0;
    ASSERT_TRUE(net_dev_counters(table, "lo", rx, tx));
    EXPECT_EQ(rx, 1024000u);
    EXPECT_EQ(tx, 2048000u);
    ASSERT_TRUE(net_dev_counters(table, "wwan0", rx, tx));
    EXPECT_EQ(rx, 5368709120u);
    EXPECT_EQ(tx, 10240u);
    // Three ways to find nothing: a row with too few columns, an interface without a row, and an
    // empty table.
    EXPECT_FALSE(net_dev_counters(table, "eth0", rx, tx));
    EXPECT_FALSE(net_dev_counters(table, "usb0", rx, tx));
    EXPECT_FALSE(net_dev_counters(table, "", rx, tx));

    // A missing interface leaves the caller's zeros; "lo" is always there.
    uint32_t in = 0, out = 0;
    g4_flux("no-such-if0", in, out);
    EXPECT_EQ(in + out, 0u);
    // The loopback counters depend on the host, so this only shows that the call on a real
    // interface returns.
    g4_flux("lo", in, out);
    SUCCEED();
}

TEST_F(G4Manager, QuotedParameterTextsAndSecretMasking) {
    // The text is meant to stand between double quotes in an AT command. A quote would end the
    // parameter early, and a line break would end the command and start another one.
    EXPECT_TRUE(g4::at_text_ok("internet.apn-1"));
    EXPECT_TRUE(g4::at_text_ok(""));
    EXPECT_FALSE(g4::at_text_ok("a\"b"));
    EXPECT_FALSE(g4::at_text_ok("a\r\nAT+CFUN=0"));
    // The explicit length matters: built from the literal alone, the string would stop at the NUL
    // and be just "a", which is accepted.
    EXPECT_FALSE(g4::at_text_ok(std::string("a\0b", 3)));
    EXPECT_EQ(g4::without_secret("AT^NDISDUP=1,1,\"a\",\"u\",\"pw\",1\r\n", "pw"),
              "AT^NDISDUP=1,1,\"a\",\"u\",\"***\",1\r\n");
    // Each occurrence becomes three asterisks, so two in a row give six. An empty secret has to be
    // handled apart, because an empty string is found at every position.
    EXPECT_EQ(g4::without_secret("x pwpw y", "pw"), "x ****** y");
    EXPECT_EQ(g4::without_secret("same", ""), "same");
}

// ------------------------------------------------- bounded exchanges

class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        device::sim::serial().reset();
        master_ = device::sim::serial().create_port("/dev/ttyUSB7");
        ASSERT_GE(master_, 0);
    }
    // The flag is set before the join, or the feeder would never leave its loop. The descriptor is
    // closed last because the feeder writes to it.
    void TearDown() override {
        stop_ = true;
        if (feeder_.joinable()) feeder_.join();
        close(master_);
    }
    int master_ = -1;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

// Nothing is written to the master end here, so both calls can only end by their time limit.
TEST_F(Exchange, ASilentModuleEndsEachExchangeWithinItsBudget) {
    std::string answer = "stale";
    auto t0 = steady_clock::now();
    // Running out of time is not a failure: the call returns true and the answer is empty, with
    // the old "stale" text gone. False is the result for a port that cannot be opened.
    ASSERT_TRUE(g4::exchange("test", "/dev/ttyUSB7", "AT+CSQ\r\n", {"OK"}, g4::poll_wait_ms, answer));
    double took = seconds_since(t0);
    EXPECT_EQ(answer, "");
    // The lower limit catches a call that gives up early, the upper one a call that overruns; the
    // gap between them allows for scheduling.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.5);

    t0 = steady_clock::now();
    int fd = device::serial().open_port("/dev/ttyUSB7", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(g4::read_imei(fd, g4::exchange_wait_ms), "");
    close(fd);
    took = seconds_since(t0);
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 5.0);
}

TEST_F(Exchange, AnEndlessAnswerIsCapped) {
    // The feeder sends x without a pause long enough to look like an end and never sends "OK", so
    // neither silence nor the expected word can finish the exchange.
    feeder_ = std::thread([this] {
        const std::string junk(512, 'x');
        while (!stop_) {
            if (write(master_, junk.data(), junk.size()) < 0) usleep(1000);
            usleep(1000);
        }
    });
    std::string answer;
    auto t0 = steady_clock::now();
    ASSERT_TRUE(g4::exchange("test", "/dev/ttyUSB7", "AT+COPS?\r\n", {"OK"}, g4::exchange_wait_ms, answer));
    // The answer stops at exactly the cap, and data that keeps coming must not stretch the wait.
    EXPECT_EQ(answer.size(), g4::answer_cap);
    EXPECT_LT(seconds_since(t0), 4.0);
}

// Digits are collected until fifteen stand in a row, and any other character drops what is held.
// In the second row 12 is held, x discards it, and the fifteen digits after it are the result.
TEST_F(Exchange, ImeiDigitRule) {
    struct {
        const char* bytes;
        const char* imei;
    } cases[] = {
        {"AT+GSN\r\r\n861234567890123\r\n\r\nOK\r\n", "861234567890123"},
        {"+SIMEI: 12x861234567890123\r\n", "861234567890123"}, // short runs are dropped
        {"1234567", "1234567"},                                // the end of the read keeps what is held
    };
    for (const auto& c : cases) {
        int fd = device::serial().open_port("/dev/ttyUSB7", O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        // Raw mode must be on before the bytes are written. In line mode the terminal would hold
        // back "1234567", which has no line end, and the read would see nothing.
        set_tty(fd, "115200 raw");
        ASSERT_EQ(write(master_, c.bytes, strlen(c.bytes)), ssize_t(strlen(c.bytes)));
        EXPECT_EQ(g4::read_imei(fd, 300), c.imei) << c.bytes;
        close(fd);
    }
}

// No port of this name was created in the fixture, so the open fails; the caller gets false and
// the log gets one line.
TEST_F(Exchange, PortThatCannotBeOpenedIsLogged) {
    capture_log();
    std::string answer;
    EXPECT_FALSE(g4::exchange("sim7600", "/dev/ttyUSB5", "AT\r\n", {"OK"}, 100, answer));
    EXPECT_EQ(count_captured("open /dev/ttyUSB5 failed"), 1u);
    set_log_sink(nullptr);
}

// ---------------------------------------------- with the simulated module

class G4WithModem : public ::testing::Test {
protected:
    void TearDown() override { modem.stop(); }
    modem_fixture modem;
};

TEST_F(G4WithModem, ModulePluggedInLaterIsBroughtUpOnce) {
    modem.start("FM150-AE");
    g4_manager_reset();
    // No module: each poll probes the bus.
    g_sys.g4_dev_exist = 0;
    g_sys.g4_apn = "cmnet";
    // The scripted empty output hides the simulated module from detection. Clearing the script
    // further down uncovers it, which plays the part of plugging it in.
    shell_script("lsusb", 0, "");
    shell_clear_journal();
    g4_status_step();
    EXPECT_EQ(g_sys.g4_dev_exist.load(), 0u);
    EXPECT_EQ(count_ran("lsusb"), 5u);

    // Plugged in: detected, reset, APN, interface up and DHCP once.
    shell_clear_script();
    shell_clear_journal();
    g4_status_step();
    ASSERT_EQ(g_sys.g4_dev_exist.load(), 1u);
    EXPECT_EQ(g_sys.g4_type.load(), 11);
    EXPECT_EQ(get_4g_module_name(), "FM150-AE-00");
    EXPECT_EQ(g4_imei(), "861234567890123");
    // The module records commands on its own side, so the test waits for them to arrive. The shell
    // journal can be counted as soon as the step returns.
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB1 at+cpwroff"));
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB1 AT+CGDCONT=1,\"IP\",\"cmnet\""));
    EXPECT_EQ(count_ran("ifconfig wwan0 up"), 1u);
    EXPECT_EQ(count_ran("udhcpc -i wwan0 "), 1u);

    // The next poll is a status step, not a bring-up.
    shell_clear_journal();
    g4_status_step();
    EXPECT_EQ(count_ran("ifconfig wwan0 up"), 0u);
    EXPECT_EQ(count_ran("lsusb"), 0u);
}

TEST_F(G4WithModem, DisabledModuleIsNamedButNotPolled) {
    modem.start("SIM7600");
    EXPECT_EQ(get_4g_module_name(), "SIMCOM_SIM7600G-H");
    EXPECT_EQ(g4_imei(), "861234567890123");
    g_sys.g4_enable = 0;
    // The count is taken after the name and IMEI were read, so only commands sent while the module
    // is disabled could change it.
    const size_t before = modem.received().size();
    start_cdc();
    g4_status_step();
    EXPECT_EQ(modem.received().size(), before);
    EXPECT_FALSE(shell_ran("ifconfig"));
}

// User and password are set although the APN is empty, which shows that the login command depends
// on the APN as well. The interface is still brought up.
TEST_F(G4WithModem, EmptyApnSendsNoApnCommandsAndCachesAreKept) {
    modem.start("A7600", "dialmode=0\n");
    g_sys.g4_username = "user";
    g_sys.g4_password = "secret";
    start_cdc();
    for (const std::string& line : modem.received()) {
        EXPECT_EQ(line.find("CGDCONT"), std::string::npos) << line;
        EXPECT_EQ(line.find("CGAUTH"), std::string::npos) << line;
    }
    EXPECT_EQ(count_ran("ifconfig usb0 up"), 1u);
    // The caches were filled at detection; a changed module keeps them.
    modem.set_conf("model=A7600E\nimei=999999999999999\n");
    // The module would now answer with other values, so getting the old ones proves that it was
    // not asked again.
    EXPECT_EQ(get_4g_module_name(), "A7600C1");
    EXPECT_EQ(g4_imei(), "861234567890123");
}

TEST_F(G4WithModem, PollOfTheSupervisionLoopNeverWaitsForTheModule) {
    // The dial mode is never answered: each step of this module waits 3 s.
    modem.start("A7600", "dialmode=0\nAT+DIALMODE.silent=1\n");
    // Compares whole lines, port included, so each query counts once and other dial mode commands
    // do not count.
    auto dial_mode_queries = [this] {
        size_t n = 0;
        for (const std::string& line : modem.received()) n += line == "/dev/ttyUSB1 AT+DIALMODE?";
        return n;
    };
    // Passes ask while the step of the first one waits on the module: they
    // return at once, and together they get one more step.
    query_4g_status();
    // The query must have reached the module before the clock starts; otherwise the passes below
    // might not meet a running step.
    ASSERT_TRUE(modem.wait_received("/dev/ttyUSB1 AT+DIALMODE?"));
    const auto t0 = steady_clock::now();
    for (int pass = 0; pass < 2; ++pass) query_4g_status();
    // Two seconds is less than the 3 s wait of the step, so a pass that waited for the module
    // would fail here.
    EXPECT_LT(seconds_since(t0), 2.0);
    // The deadline only bounds a failing run; normally the loop ends as soon as the second query
    // is seen.
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (dial_mode_queries() < 2 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB1 AT+CGREG?", 1000));
    g4_manager_reset(); // joins the thread once its step ends
    // One query from the first step and one from the step shared by both later passes make 2; a
    // step for each pass would make 3. Counting after the join means that no late query can be
    // missed.
    EXPECT_EQ(dial_mode_queries(), 2u);
}

} // namespace
