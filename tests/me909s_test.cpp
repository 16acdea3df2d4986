/*
 * Tests the ME909s modem driver at two levels. The parser tests push answer text straight into
 * push_cdc_response_me909s and read the shared g_g4 values it updates, with no device behind it.
 * The modem tests run the driver against a simulated modem and check the commands it receives, in
 * order, from start through dialling and lease to status polling.
 */
#include "me909s.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "g4_manager.h"
#include "modem_fixture.h"
#include "route_manager.h"
#include "shell.h"

namespace {


class Me909sParser : public ::testing::Test {
protected:
    // The modem state and shell journal outlive a test, so both are cleared for the DHCP client
    // counts to start at zero. The interface name is the one expected in the udhcpc command.
    void SetUp() override {
        test_box_root();
        g4_manager_reset();
        shell_clear_journal();
        g_sys.g4_ifname = "usb0";
    }
    void parse(std::string answer) { push_cdc_response_me909s(answer); }
    std::string mode() {
        std::string m;
        EXPECT_TRUE(g4_mode(m));
        return m;
    }
};

TEST_F(Me909sParser, SignalKeepsTheModesOwnWording) {
    parse("AT^HCSQ?\r\r\n^HCSQ: \"LTE\",48,40,140,21\r\n\r\nOK\r\n");
    // The mode is the raw text between the colon and the first comma, with its leading space and
    // quotes. The first number, 48, is the strength.
    EXPECT_EQ(mode(), " \"LTE\"");
    EXPECT_EQ(g_g4_strength.load(), 48);
}

TEST_F(Me909sParser, OperatorAndModeFromOneAnswer) {
    // The fourth field picks the mode: 7 is LTE, 11 is NR5G-SA, and 2 or no field gives Unknown.
    // The rows run on the same state, so the last one also shows that a bare answer replaces the
    // earlier "CMCC" instead of keeping it.
    struct {
        const char* answer;
        const char* provider;
        const char* mode;
    } cases[] = {
        {"+COPS: 0,2,\"46000\",7\r\n\r\nOK\r\n", "46000", "LTE"},
        {"+COPS: 0,2,\"46001\",11\r\n", "46001", "NR5G-SA"},
        {"+COPS: 0,2,\"46001\",2\r\n", "46001", "Unknown"},
        {"+COPS: 0,0,\"CMCC\"\r\n\r\nOK\r\n", "CMCC", "Unknown"},
        {"+COPS: 0\r\n\r\nOK\r\n", "Unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        parse(c.answer);
        EXPECT_EQ(g_g4_service_provider.get(), c.provider) << c.answer;
        EXPECT_EQ(mode(), c.mode) << c.answer;
    }
}

TEST_F(Me909sParser, ConnectionStateLeavesTheErrorCodeAlone) {
    // A non-zero start value makes it visible if a connection answer clears the code; just the
    // +CME ERROR line changes it, to 100.
    g_g4_cme_error = 3;
    parse("^NDISSTATQRY: 1,,,\"IPV4\"\r\n");
    EXPECT_TRUE(g4_connected());
    EXPECT_EQ(count_ran("udhcpc"), 0u);
    // Set by hand so that the reset on disconnection can be seen. Losing the connection also runs
    // udhcpc once, while being connected ran none.
    g_g4_connected_time = 50;
    parse("^NDISSTATQRY: 0,33,,\"IPV4\"\r\n");
    EXPECT_EQ(g_g4_status.load(), 0);
    EXPECT_EQ(g_g4_connected_time.load(), 0);
    EXPECT_EQ(g_g4_cme_error.load(), 3);
    EXPECT_EQ(count_ran("udhcpc -i usb0 "), 1u);
    parse("+CME ERROR: 100\r\n");
    EXPECT_EQ(g_g4_cme_error.load(), 100);
    // ^HCSQ: comes first in this driver's order.
    parse("+COPS: 0,2,\"46011\",7\r\n^HCSQ: \"WCDMA\",30\r\n");
    // The 7 in +COPS would give LTE, yet the mode from ^HCSQ is what remains.
    EXPECT_EQ(mode(), " \"WCDMA\"");
    EXPECT_EQ(g_g4_strength.load(), 30);
}

TEST(Me909sDial, CommandTable) {
    // The APN is sent only along with a user name; without one the short command is used, even if
    // a password is set. When the long form is used the authentication number is its last field,
    // and 0 is written out too.
    struct {
        const char *apn, *user, *password;
        unsigned auth;
        const char* command;
    } cases[] = {
        {"", "", "", 0, "AT^NDISDUP=1,1\r\n"},
        {"cmnet", "", "", 2, "AT^NDISDUP=1,1\r\n"},
        {"cmnet", "", "pw", 2, "AT^NDISDUP=1,1\r\n"},
        {"cmnet", "u", "pw", 2, "AT^NDISDUP=1,1,\"cmnet\",\"u\",\"pw\",2\r\n"},
        {"cmnet", "u", "pw", 0, "AT^NDISDUP=1,1,\"cmnet\",\"u\",\"pw\",0\r\n"},
    };
    for (const auto& c : cases) {
        std::string command;
        ASSERT_TRUE(me909s_dial_command(c.apn, c.user, c.password, c.auth, command));
        EXPECT_EQ(command, c.command);
    }
    std::string command;
    // A quote in the user name would end the quoted argument early, so no command is built.
    EXPECT_FALSE(me909s_dial_command("cmnet", "u\"", "pw", 0, command));
}

class Me909sModem : public ::testing::Test {
protected:
    // Also runs when an ASSERT leaves the test early, so the modem is stopped.
    void TearDown() override { modem.stop(); }
    modem_fixture modem;
};

TEST_F(Me909sModem, NameDialLeaseAndPollRotation) {
    modem.start("ME909s");
    EXPECT_EQ(get_4g_module_name(), "ME909s-821");
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB0 AT+GSN"));
    g_sys.g4_apn = "cmnet";
    EXPECT_EQ(read_status_me909s(), 0);
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB0 AT^NDISDUP=1,1"));
    ASSERT_TRUE(modem.has_lease("usb0"));
    // Within 20 s no second dial, even before the refresh saw the lease.
    const size_t before = modem.received().size();
    read_status_me909s();
    EXPECT_EQ(modem.received().size(), before);
    // Brings the lease into g4_ip(), after which status reads poll instead of dialling.
    adaptor_update();
    ASSERT_FALSE(g4_ip().empty());
    // Three queries take turns, one per read; the fourth read shows the rotation returning to the
    // first.
    for (int i = 0; i < 4; ++i) read_status_me909s();
    std::vector<std::string> polls = modem.received_since(before);
    std::vector<std::string> expected = {"/dev/ttyUSB0 AT^NDISSTATQRY?", "/dev/ttyUSB0 AT^HCSQ?",
                                         "/dev/ttyUSB0 AT+COPS?", "/dev/ttyUSB0 AT^NDISSTATQRY?"};
    EXPECT_EQ(polls, expected);
    EXPECT_TRUE(g4_connected());
    EXPECT_EQ(g_g4_strength.load(), 48);
    EXPECT_EQ(g_g4_service_provider.get(), "46000");

    // The APN setter nothing calls: three contexts on the second port.
    set_apn_me909("cmnet");
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB2 AT+CGDCONT=2,\"IP\",\"cmnet\""));
}

} // namespace
