/*
 * Exercises the SIM7600 driver at three levels: answers handed straight to its parser, the pure
 * functions that build the dial command and the band mask, and whole status steps against a
 * simulated module. The parser publishes its results in globals such as g_g4_strength and g_sys,
 * which the tests read back. One of them, g_sys.g4_net_mode, also steers the driver: it decides
 * which registration query goes out next. A status step dials while there is no address and sends
 * one query of a rotation once there is.
 */
#include "sim7600.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "g4_manager.h"
#include "log.h"
#include "log_capture.h"
#include "modem_fixture.h"
#include "route_manager.h"
#include "shell.h"

namespace {


// Needs no module: the state is reset before each test because the parser writes to globals. The
// cleared shell journal is what count_ran searches, so it counts just the commands of the running
// test.
class Sim7600Parser : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        g4_manager_reset();
        shell_clear_journal();
        g_sys.g4_ifname = "wwan0";
        g_sys.g4_net_mode = 8;
    }
    void parse(std::string answer) { push_cdc_response_sim7600(answer); }
};

TEST_F(Sim7600Parser, AnswersSetThePublishedState) {
    parse("AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    // The published strength is the first CSQ value plus 37: 20 gives 57. The value 99 gets no
    // special treatment and gives 136.
    EXPECT_EQ(g_g4_strength.load(), 57);
    parse("+CSQ: 99,99\r\n");
    EXPECT_EQ(g_g4_strength.load(), 136);

    // With no operator field the name becomes Unknown; with an opening quote that is never closed
    // it becomes empty. A numeric operator code is kept as text.
    struct {
        const char* answer;
        const char* provider;
    } cops[] = {
        {"AT+COPS?\r\r\n+COPS: 0,2,\"46000\",7\r\n\r\nOK\r\n", "46000"},
        {"+COPS: 0\r\n\r\nOK\r\n", "Unknown"},
        {"+COPS: 0,0,\"\r\n", ""},
        {"+COPS: 0,0,\"CHINA MOBILE\"\r\n\r\nOK\r\n", "CHINA MOBILE"},
    };
    for (const auto& c : cops) {
        parse(c.answer);
        EXPECT_EQ(g_g4_service_provider.get(), c.provider) << c.answer;
    }

    parse("+CME ERROR: 30\r\n");
    EXPECT_EQ(g_g4_cme_error.load(), 30);
}

TEST_F(Sim7600Parser, NetworkModeTableAndRegistrationQuery) {
    struct {
        int value;
        const char* mode;
        uint32_t reg_query;
    } cases[] = {
        {0, "no service", 8}, {1, "GSM", 8},        {2, "GPRS", 8},        {3, "EDGE", 8},
        {4, "WCDMA", 7},      {5, "HSDPA", 7},      {6, "HSUPA", 7},       {7, "HSPA", 7},
        {8, "LTE", 8},        {9, "TDS-CDMA", 8},   {10, "TDS-HSDPA", 8},  {11, "TDS- HSUPA", 8},
        {12, "TDS- HSPA", 8}, {13, "CDMA", 8},      {14, "EVDO", 8},       {15, "HYBRID", 8},
        {16, "1XLTE", 8},     {17, "LTE", 8},
    };
    for (const auto& c : cases) {
        parse("+CNSMOD: 0," + std::to_string(c.value) + "\r\n\r\nOK\r\n");
        std::string mode;
        ASSERT_TRUE(g4_mode(mode));
        EXPECT_EQ(mode, c.mode) << c.value;
        EXPECT_EQ(g_sys.g4_net_mode.load(), c.reg_query) << c.value;
    }
}

TEST_F(Sim7600Parser, RegistrationOtherThanOneRestartsDhcp) {
    g_g4_connected_time = 0;
    parse("+CEREG: 0,1\r\n");
    EXPECT_EQ(g_g4_status.load(), 1);
    EXPECT_EQ(count_ran("udhcpc"), 0u);

    // Any non-zero time would do; it makes the reset to 0 visible below.
    g_g4_connected_time = 77;
    parse("+CGREG: 0,5\r\n\r\nOK\r\n");
    EXPECT_EQ(g_g4_status.load(), 5);
    // The registration value 5 is also stored as the error code, besides being the status.
    EXPECT_EQ(g_g4_cme_error.load(), 5);
    EXPECT_EQ(g_g4_connected_time.load(), 0);
    // The space after wwan0 in the pattern makes sure the whole interface name matches.
    EXPECT_EQ(count_ran("udhcpc -i wwan0 "), 1u);
    EXPECT_FALSE(g4_connected());

    // A registration answer without its value changes nothing.
    parse("+CEREG: 2\r\n");
    // The answer carries a single number and the status would be the second one, so the 5 from
    // before stays.
    EXPECT_EQ(g_g4_status.load(), 5);
}

TEST_F(Sim7600Parser, OnlyTheFirstPrefixInDriverOrderIsHandled) {
    g_g4_strength = 0;
    // +CSQ: comes first in this driver's order, wherever it stands.
    parse("+COPS: 0,2,\"46011\",7\r\n+CSQ: 10,99\r\n");
    EXPECT_EQ(g_g4_strength.load(), 47);
    // The operator in the same answer is not applied: the name is still the one the reset left,
    // spelled this way in the driver's state.
    EXPECT_EQ(g_g4_service_provider.get(), "unkown");
    // Nothing known: nothing changes.
    parse("AT+CSQ\r\r\nOK\r\n");
    // The echoed command contains +CSQ but no colon after it, so it must not be taken for an
    // answer.
    EXPECT_EQ(g_g4_strength.load(), 47);
}

TEST(Sim7600Dial, CommandTable) {
    // Auth 2 ends up in the command when APN, user and password are set, and is left out when all
    // three are empty; the command then stops after the two leading numbers.
    struct {
        const char *apn, *user, *password;
        unsigned auth;
        const char* command;
    } cases[] = {
        {"", "", "", 0, "AT$QCRMCALL=1,1\r\n"},
        {"", "", "", 2, "AT$QCRMCALL=1,1\r\n"},
        {"cmnet", "", "", 0, "AT$QCRMCALL=1,1,,,,,\"cmnet\"\r\n"},
        {"cmnet", "u", "p", 2, "AT$QCRMCALL=1,1,,,,,\"cmnet\",\"u\",\"p\",2\r\n"},
        {"", "", "p", 0, "AT$QCRMCALL=1,1,,,,,,\"p\"\r\n"},
    };
    for (const auto& c : cases) {
        std::string command;
        ASSERT_TRUE(sim7600_dial_command(c.apn, c.user, c.password, c.auth, command));
        EXPECT_EQ(command, c.command);
    }
    capture_log();
    std::string command;
    // The settings are placed between double quotes in one command line. This password would close
    // its quote, end the line and start a second command, AT+CFUN=0, so no command may be built at
    // all.
    EXPECT_FALSE(sim7600_dial_command("cmnet", "u", "p\"\r\nAT+CFUN=0", 0, command));
    EXPECT_EQ(count_captured("g4_password holds a double quote or a control character"), 1u);
    EXPECT_FALSE(sim7600_dial_command("a\nb", "", "", 0, command));
    EXPECT_EQ(count_captured("g4_apn holds"), 1u);
    // The log names the setting at fault but must not repeat its value, which may be a password.
    for (const std::string& line : captured_lines()) EXPECT_EQ(line.find("CFUN"), std::string::npos) << line;
    // The log sink is global; taking it off keeps later tests from writing into this capture.
    set_log_sink(nullptr);
}

TEST(Sim7600Band, MaskTexts) {
    // A number n sets bit n, so 1,3 gives 2 + 8 = 0xa and x,3 gives 1 + 8 = 9. Empty pieces are
    // skipped, and an empty list gives a fixed default mask. The text has no fixed width: 1,3
    // takes 16 digits, 40 takes 19.
    struct {
        const char* bands;
        const char* mask;
    } cases[] = {
        {"", "0x000007FF3FDF3FFF"},
        {"1,3", "0x000000000000000a"},
        {"1,,3,", "0x000000000000000a"},
        {"x,3", "0x0000000000000009"},     // a piece without digits counts as 0
        {"40", "0x0000000010000000000"},   // the low word runs past 8 digits
        {"66", "0x40000000000000000"},     // bits above 63 go to the high word
        {"64,0", "0x10000000000000001"},
        {"200,1", "0x0000000000000002"},   // beyond the mask: left out
    };
    for (const auto& c : cases) EXPECT_EQ(sim7600_band_mask(c.bands), c.mask) << c.bands;
}

// ---------------------------------------------- with the simulated module

class Sim7600Modem : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so the simulated module does not outlive its test.
    void TearDown() override { modem.stop(); }
    modem_fixture modem;
};

TEST_F(Sim7600Modem, BandSettingKeepsTheModulesFirstParameter) {
    // The module reports three values. The driver sends back the first as it is, puts its own mask
    // in place of the second and leaves out the third.
    modem.start("SIM7600", "cnbp=0x0002000000400183,0x000007FF3FDF3FFF,0x0\n");
    set_band_sim7600();
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB2 AT+CNBP=0x0002000000400183,0x000007FF3FDF3FFF"));
    // The module's second value equals the default mask, so it takes this setting to show that the
    // mask comes from the configuration.
    g_sys.g4_band = "1,3";
    set_band_sim7600();
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB2 AT+CNBP=0x0002000000400183,0x000000000000000a"));

    // A rejected query sends no band command.
    capture_log();
    modem.set_conf("AT+CNBP.answer=ERROR\n");
    const size_t before = modem.received().size();
    set_band_sim7600();
    // The one additional command is the query itself; a second one would be the band setting.
    EXPECT_EQ(modem.received().size(), before + 1);
    EXPECT_EQ(count_captured("set_band_sim7600 error"), 1u);
    set_log_sink(nullptr);
}

TEST_F(Sim7600Modem, DialsEvery20SecondsUntilTheLeaseThenPollsInRotation) {
    modem.start("SIM7600", "lease=0\nreg=1\ncnsmod=4\n");
    g_sys.g4_apn = "cmnet";
    g_sys.g4_username = "user";
    g_sys.g4_password = "Secr3t";
    capture_log();
    set_log_level(LOG_DEBUG);
    // Counts all dials since the start, so the expected numbers below add up over the steps.
    auto dials = [&] {
        size_t n = 0;
        for (const std::string& l : modem.received()) n += l.find("AT$QCRMCALL") != std::string::npos;
        return n;
    };
    EXPECT_EQ(read_status_sim7600(), 0);
    EXPECT_EQ(dials(), 1u); // the first dial goes at once
    modem_fixture::advance(19);
    read_status_sim7600();
    EXPECT_EQ(dials(), 1u);
    // 19 + 1 reaches the 20 seconds since the first dial, so the second goes out now and not a
    // step earlier.
    modem_fixture::advance(1);
    read_status_sim7600();
    EXPECT_EQ(dials(), 2u);
    EXPECT_TRUE(modem.wait_received("AT$QCRMCALL=1,1,,,,,\"cmnet\",\"user\",\"Secr3t\""));
    // The password never reaches the log, not even at debug level.
    for (const std::string& line : captured_lines()) EXPECT_EQ(line.find("Secr3t"), std::string::npos) << line;

    // The module hands out the lease after the next dial.
    modem.set_conf("reg=1\ncnsmod=4\n");
    modem_fixture::advance(20);
    read_status_sim7600();
    ASSERT_TRUE(modem.has_lease("wwan0"));
    // The status step goes by g4_ip(), and this update is what makes the new lease visible there;
    // without it the driver would keep dialling.
    adaptor_update();
    ASSERT_FALSE(g4_ip().empty());

    const size_t before = modem.received().size();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read_status_sim7600(), 0);
    std::vector<std::string> polls = modem.received_since(before);
    // One query per step in a rotation of four, so the fifth step is back at registration. The
    // CNSMOD answer 4 has meanwhile set the query to 7, which turns CEREG into CGREG.
    std::vector<std::string> expected = {"/dev/ttyUSB2 AT+CEREG?", "/dev/ttyUSB2 AT+CSQ", "/dev/ttyUSB2 AT+COPS?",
                                         "/dev/ttyUSB2 AT+CNSMOD?",
                                         // WCDMA: registration now asked with CGREG
                                         "/dev/ttyUSB2 AT+CGREG?"};
    EXPECT_EQ(polls, expected);
    EXPECT_EQ(g_g4_status.load(), 1);
    EXPECT_EQ(g_g4_strength.load(), 57);
    EXPECT_EQ(g_g4_service_provider.get(), "46000");
    std::string mode;
    EXPECT_TRUE(g4_mode(mode));
    EXPECT_EQ(mode, "WCDMA");
    set_log_sink(nullptr);
}

TEST_F(Sim7600Modem, ErrorAnswersAndSlowOrSilentModules) {
    // One kind of failure for each of the first three queries in the rotation, so the order of the
    // timed steps below has to follow the order of the polls.
    modem.start("SIM7600", "AT+CSQ.answer=+CME ERROR: 10\nAT+CEREG.silent=1\nAT+COPS.delay_ms=2500\n");
    // Pretend the lease is there so the status step polls.
    write_text_file(modem.root + "/tmp/wwan0_dhcp_ip", "10.64.64.2\n");
    adaptor_update();
    ASSERT_FALSE(g4_ip().empty());

    // Measures real time, since the point is how long a step may block its caller.
    auto timed_step = [] {
        auto t0 = std::chrono::steady_clock::now();
        read_status_sim7600();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    EXPECT_LT(timed_step(), 2.5); // CEREG: silent, ends after its second
    // Cleared so that the 10 checked below can only come from the CSQ step.
    g_g4_cme_error = 0;
    EXPECT_LT(timed_step(), 2.5); // CSQ: +CME ERROR recorded
    EXPECT_EQ(g_g4_cme_error.load(), 10);
    EXPECT_LT(timed_step(), 2.5); // COPS: answer comes too late
    // The answer needs 2.5 seconds and the step gives up before that, so the operator name keeps
    // its initial value.
    EXPECT_EQ(g_g4_service_provider.get(), "unkown");
}

} // namespace
