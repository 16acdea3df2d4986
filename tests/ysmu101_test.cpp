#include "ysmu101.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "g4_manager.h"
#include "log.h"
#include "log_capture.h"
#include "modem_fixture.h"
#include "sandbox_net.h"
#include "route_manager.h"
#include "shell.h"

namespace {


class YsmuParser : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        g4_manager_reset();
        shell_clear_journal();
        g_sys.g4_ifname = "wwan0";
    }
    void parse(std::string answer) { push_cdc_response_ysmu101(answer); }
};

TEST_F(YsmuParser, AnswerTable) {
    parse("AT+YNWINFO\r\r\n+ynwinfo: LTE,rsrp:-95,rsrq:-10\r\n\r\nOK\r\n");
    EXPECT_EQ(g_g4_strength.load(), 24);
    parse("+ynwinfo: LTE\r\nrsrp:-50\r\n"); // not on its line: nothing
    EXPECT_EQ(g_g4_strength.load(), 24);
    parse("+CSQ: 99,99\r\n");
    EXPECT_EQ(g_g4_strength.load(), 136);
    parse("+CREG: 0,1\r\n");
    EXPECT_TRUE(g4_connected());
    parse("+CEREG: 0,5\r\n");
    EXPECT_EQ(g_g4_cme_error.load(), 5);
    EXPECT_EQ(count_ran("udhcpc -i wwan0 "), 1u);
    parse("+CME ERROR: 4\r\n");
    EXPECT_EQ(g_g4_cme_error.load(), 4);
    parse("+COPS: 0,2,\"46000\",7\r\n");
    std::string mode;
    ASSERT_TRUE(g4_mode(mode));
    EXPECT_EQ(mode, "LTE");
}

class YsmuModem : public ::testing::Test {
protected:
    void TearDown() override { modem.stop(); }
    modem_fixture modem;
};

TEST_F(YsmuModem, SimSlotDialToolAndTheLteQueries) {
    modem.start("YSMU101");
    EXPECT_EQ(get_4g_module_name(), "YSMU101");
    capture_log();
    set_4g_module_apn("", "u", "p", 0);
    EXPECT_EQ(count_captured("apn is NULL"), 1u);
    set_log_sink(nullptr);
    shell_clear_journal();

    // Slot 0 is switched as SIM 1; the dial tool brings the lease.
    EXPECT_EQ(read_status_ysmu(), 1);
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB1 at+switchsim=1"));
    EXPECT_EQ(count_ran("killall simcom-cm"), 1u);
    EXPECT_EQ(count_ran(runtime_dir() + "simcom-cm &"), 1u);
    EXPECT_EQ(count_ran("udhcpc"), 0u);
    EXPECT_EQ(read_status_ysmu(), 1);
    EXPECT_EQ(count_ran(runtime_dir() + "simcom-cm &"), 1u);

    adaptor_update();
    ASSERT_FALSE(g4_ip().empty());
    const size_t before = modem.received().size();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(read_status_ysmu(), 0);
    std::vector<std::string> got = modem.received_since(before);
    // Until an operator answer reports technology 7, then the LTE queries.
    std::vector<std::string> expected = {"/dev/ttyUSB1 AT+CREG?",  "/dev/ttyUSB1 AT+COPS?",
                                         "/dev/ttyUSB1 AT+CSQ",    "/dev/ttyUSB1 AT+CEREG?",
                                         "/dev/ttyUSB1 AT+COPS?",  "/dev/ttyUSB1 AT+CSQ"};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(g_g4_strength.load(), 57);
}

TEST_F(YsmuModem, BeforeLteTheSignalComesFromTheNetworkInfo) {
    modem.start("YSMU101", "act=2\n");
    write_text_file(modem.root + "/tmp/wwan0_dhcp_ip", "10.64.64.2\n");
    read_status_ysmu(); // slot switch removes the lease; the tool brings it back
    adaptor_update();
    ASSERT_FALSE(g4_ip().empty());
    // Each pass asks the next query of the rotation; on a busy machine an
    // exchange can run out of its budget, so poll until the answer lands.
    EXPECT_TRUE(wait_until(
        [] {
            read_status_ysmu();
            return g_g4_strength.load() == 24;
        },
        30000));
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB1 AT+YNWINFO"));
    EXPECT_EQ(g_g4_strength.load(), 24);
}

} // namespace
