/*
 * Tests the A7600 driver at two levels. A7600Parser feeds answer strings straight to
 * push_cdc_response_a7600 under a clock that the test moves by hand. A7600Modem runs the driver
 * against a simulated modem and checks which commands reached its ports. Results are read from the
 * shared 4G globals, the shell journal and the captured log.
 */
#include "a7600c1.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "g4_manager.h"
#include "log.h"
#include "log_capture.h"
#include "modem_fixture.h"
#include "route_manager.h"
#include "shell.h"

namespace {



class A7600Parser : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        g4_manager_reset();
        // The DHCP restart interval is measured on this clock, so advance() replaces real waiting.
        g4::set_clock([] { return modem_fixture::now(); });
        shell_clear_journal();
        g_sys.g4_ifname = "usb0";
    }
    void TearDown() override { g4::set_clock(nullptr); }
    // Takes a copy, so tests can pass literals while the parser gets a string variable of its own.
    void parse(std::string answer) { push_cdc_response_a7600(answer); }
};

TEST_F(A7600Parser, OperatorNamesAndModes) {
    struct {
        const char* code;
        const char* provider;
    } ops[] = {{"46000", "CHINA MOBILE"}, {"46001", "CHN-UNICOM"}, {"46011", "CHN-CT"}, {"26201", "26201"}};
    // A code without a known name, 26201 here, is expected back as the code itself.
    for (const auto& o : ops) {
        parse(std::string("+COPS: 0,2,\"") + o.code + "\",7\r\n\r\nOK\r\n");
        EXPECT_EQ(g_g4_service_provider.get(), o.provider);
    }
    struct {
        int value;
        const char* mode;
    } modes[] = {{0, "no service"}, {4, "WCDMA"}, {7, "HSPA"}, {8, "LTE"}, {9, "LTE"}, {11, "LTE"}, {16, "LTE"}};
    for (const auto& m : modes) {
        parse("+CNSMOD: 0," + std::to_string(m.value) + "\r\n");
        std::string mode;
        ASSERT_TRUE(g4_mode(mode));
        EXPECT_EQ(mode, m.mode) << m.value;
    }
    // "+CSQ:" before "+COPS:" in this driver's order.
    parse("+COPS: 0,2,\"46001\",7\r\n+CSQ: 31,99\r\n");
    EXPECT_EQ(g_g4_strength.load(), 68);
    // Still the provider of the last table row: only the "+CSQ:" part of the combined answer was
    // taken.
    EXPECT_EQ(g_g4_service_provider.get(), "26201");
}

TEST_F(A7600Parser, DhcpRestartAtMostEvery20Seconds) {
    parse("+CGREG: 0,5\r\n"); // the first sets the reference time only
    EXPECT_EQ(g_g4_status.load(), 5);
    EXPECT_EQ(count_ran("udhcpc -i usb0 "), 0u);
    modem_fixture::advance(19);
    parse("+CGREG: 0,5\r\n");
    EXPECT_EQ(count_ran("udhcpc -i usb0 "), 0u);
    // 19 + 1 seconds reach the limit of 20. The next answer carries status 2, which does not hold
    // the restart back.
    modem_fixture::advance(1);
    parse("+CGREG: 0,2\r\n");
    EXPECT_EQ(count_ran("udhcpc -i usb0 "), 1u);
    // The status at the time of the restart is expected in g_g4_cme_error.
    EXPECT_EQ(g_g4_cme_error.load(), 2);
    // Only 10 seconds since that restart, so the count has to stay at 1.
    modem_fixture::advance(10);
    parse("+CGREG: 0,5\r\n");
    EXPECT_EQ(count_ran("udhcpc -i usb0 "), 1u);
    parse("+CGREG: 0,1\r\n");
    EXPECT_TRUE(g4_connected());
}

class A7600Modem : public ::testing::Test {
protected:
    void TearDown() override {
        a7600_reset_state();
        modem.stop();
    }
    modem_fixture modem;
};

TEST_F(A7600Modem, DialModeOneIsSwitchedAndTheInterfaceRechecked) {
    modem.start("A7600", "dialmode=1\n");
    EXPECT_EQ(get_4g_module_name(), "A7600C1");
    EXPECT_EQ(get_4g_module_rndis_dialmode(), 1);
    // Has to be set before read_status_a7600 sets off the re-check.
    a7600_set_recheck_delay(200);
    // Lease files are planted here so that the later checks can show the mode switch removing
    // them.
    write_text_file(modem.root + "/tmp/usb0_dhcp_ip", "10.1.1.2\n");
    write_text_file(modem.root + "/tmp/usb0_dhcp_dns", "10.1.1.1\n");
    capture_log();
    shell_clear_journal();

    EXPECT_EQ(read_status_a7600(), 0);
    EXPECT_EQ(count_captured("change a7600 dialmode to 0"), 1u);
    // The switch commands are written straight to the second port.
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB2 AT+DIALMODE=0"));
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB2 AT$MYCONFIG=\"usbnetmode\",1"));
    EXPECT_FALSE(modem.has_lease("usb0"));
    EXPECT_EQ(access((modem.root + "/tmp/usb0_dhcp_dns").c_str(), F_OK), -1);
    // No journalled command may contain echo or begin with rm: the port writes and the lease
    // removal must not go through the shell.
    for (const std::string& c : shell_journal()) {
        EXPECT_EQ(c.find("echo"), std::string::npos) << c;
        EXPECT_NE(c.compare(0, 3, "rm "), 0) << c;
    }

    // The re-check thread finds the interface and the port, then brings the
    // interface up with DHCP; the module in mode 0 hands out the lease.
    g_g4_status = 3;
    ASSERT_TRUE(wait_ran("ifconfig usb0 up", 10000));
    ASSERT_TRUE(wait_ran("udhcpc -i usb0 ", 5000));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The copied status and the new lease may appear in either order, so the loop waits for both,
    // for at most 5 seconds.
    while ((g_g4_cme_error.load() != 3 || !modem.has_lease("usb0")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(modem.has_lease("usb0"));
    // 3 is the status set by hand above, so finding it here shows that the restart came after that
    // assignment.
    EXPECT_EQ(g_g4_cme_error.load(), 3);
    EXPECT_EQ(count_captured("ifconfig usb0 up"), 1u);

    // Mode 0 now: the step polls, two exchanges (mode query, then the query).
    const size_t before = modem.received().size();
    EXPECT_EQ(read_status_a7600(), 0);
    std::vector<std::string> got = modem.received_since(before);
    std::vector<std::string> expected = {"/dev/ttyUSB1 AT+DIALMODE?", "/dev/ttyUSB1 AT+CGREG?"};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(count_captured("ifconfig usb0 up"), 1u); // the thread ran once
    set_log_sink(nullptr);
}

TEST_F(A7600Modem, ApnAndAuthenticationWithoutThePasswordInTheLog) {
    modem.start("A7600");
    capture_log();
    // Debug level lets the most detailed lines through, so the password search covers them as
    // well.
    set_log_level(LOG_DEBUG);
    set_4g_module_apn("cmnet", "user", "Secr3t", 1);
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB1 AT+CGDCONT=1,\"IP\",\"cmnet\""));
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB1 AT+CGAUTH=1,\"IP\",\"1\",\"Secr3t\",\"user\""));
    // Shows that the authentication command was logged at all. Without this the search below would
    // also pass on an empty log.
    EXPECT_GE(count_captured("AT+CGAUTH"), 1u);
    for (const std::string& line : captured_lines()) EXPECT_EQ(line.find("Secr3t"), std::string::npos) << line;

    // A quote in the password skips the authentication command only.
    const size_t before = modem.received().size();
    set_4g_module_apn("cmnet", "user", "a\"b", 1);
    std::vector<std::string> got = modem.received_since(before);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("CGDCONT"), std::string::npos);
    EXPECT_EQ(count_captured("g4_password holds a double quote"), 1u);
    set_log_sink(nullptr);
}

} // namespace
