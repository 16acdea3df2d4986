/*
 * Exercises the FM150-AE modem driver at three levels: the GPS sentence reader fed line by line,
 * the AT answer parser, and the status poll running against a modem fixture. The Nmea tests use
 * their own read_gps_fm150ae objects, while the other tests go through process-wide state: the
 * g_g4 values, g_sys, the shell journal and the driver's shared reader. That state is why the
 * order of steps matters, and why the journal is cleared before commands are counted. In the
 * fixture tests, calls to read_status_fm150ae drive the modem, and the results are read back from
 * the received AT lines, the journal, the captured log and get_4g_gps.
 */
#include "fm150-ae.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "g4_manager.h"
#include "log.h"
#include "log_capture.h"
#include "modem_fixture.h"
#include "route_manager.h"
#include "shell.h"

namespace {


// Coordinates are degrees followed by minutes: 2232.1234 is 22 degrees 32.1234 minutes. 32.1234 /
// 60 gives 22.535390, and the fraction 0.1234 * 60 gives 7.404 seconds. The date field 091202 is
// read as day, month, year.
const char* const rmc = "$GPRMC,083559.00,A,2232.1234,N,11356.5678,E,0.004,77.52,091202,,,A,V*57";
// Longitude comes before latitude, the reverse of the sentence, first in decimal degrees and then
// in degrees, minutes and seconds. The text holds a semicolon of its own, so a full info() has
// three of them and an empty one has two.
const char* const position =
    "113.942797E,22.535390N;113`56'34.068000\"E,22`32'7.404000\"N";

TEST(Nmea, SentenceTable) {
    // Several accepted rows carry no checksum, so the reader does not insist on one. Field counts
    // include the sentence name: rmc has 14 fields, and the rejected row ending in A*57 has 13.
    struct {
        const char* line;
        const char* info; // after the line, from a fresh reader
    } cases[] = {
        {rmc, "113.942797E,22.535390N;113`56'34.068000\"E,22`32'7.404000\"N;UTC2002-12-09 08:35:59;"},
        {"$GARMC,083559.00,A,2232.1234,N,11356.5678,E,0.004,77.52,091202,,,A,V", nullptr},
        {"$BDRMC,083559.00,A,2232.1234,N,11356.5678,E,0.004,77.52,091202,,,A,V", nullptr},
        // Status V, 13 fields, the combined talker, broken coordinates: nothing.
        {"$GPRMC,083559.00,V,2232.1234,N,11356.5678,E,0.004,77.52,091202,,,A,V", ";;"},
        {"$GPRMC,083559.00,A,2232.1234,N,11356.5678,E,0.004,77.52,091202,,,A*57", ";;"},
        {"$GNRMC,083559.00,A,2232.1234,N,11356.5678,E,0.004,77.52,091202,,,A,V", ";;"},
        {"$GPRMC,083559.00,A,2,N,11356.5678,E,0.004,77.52,091202,,,A,V", ";;"},
        {"$GPRMC,083559.00,A,2232.1234,N,1.5678,E,0.004,77.52,091202,,,A,V", ";;"},
        {"$GPRMC,083559.00,A,22321234,N,11356.5678,E,0.004,77.52,091202,,,A,V", ";;"},
        // Fix data: quality 1 or 2 with 15 fields gives the altitude.
        {"$GPGGA,083559.00,2232.1234,N,11356.5678,E,1,08,1.0,12.3,M,0.0,M,,*5C", ";;12.3M"},
        {"$BDGGA,083559.00,2232.1234,N,11356.5678,E,2,08,1.0,-4.5,M,0.0,M,,", ";;-4.5M"},
        {"$GPGGA,083559.00,2232.1234,N,11356.5678,E,0,08,1.0,12.3,M,0.0,M,,", ";;"},
        {"$GPGGA,083559.00,2232.1234,N,11356.5678,E,1,08,1.0,12.3,M,0.0,M", ";;"},
        {"$GNGGA,083559.00,2232.1234,N,11356.5678,E,1,08,1.0,12.3,M,0.0,M,,", ";;"},
        {"$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74", ";;"},
    };
    for (const auto& c : cases) {
        // A reader keeps its last good values, so one shared by all rows would still show an
        // earlier position after a rejected line and hide the rejection.
        read_gps_fm150ae reader;
        EXPECT_EQ(reader.info(), ";;");
        reader.handle_line(c.line);
        // A null info stands for the same position and time as the first row, which shows that the
        // GA and BD talkers are treated like GP.
        EXPECT_EQ(reader.info(), c.info ? std::string(c.info) : std::string(position) + ";UTC2002-12-09 08:35:59;")
            << c.line;
    }
}

TEST(Nmea, LastValuesStayWhenTheFixIsLost) {
    read_gps_fm150ae reader;
    reader.handle_line(rmc);
    reader.handle_line("$GPGGA,083559.00,2232.1234,N,11356.5678,E,1,08,1.0,12.3,M,0.0,M,,");
    const std::string fixed = reader.info();
    // Both lines carry the later time 083600, yet the expected time stays at 08:35:59: a line
    // without a fix updates nothing, not even the clock.
    reader.handle_line("$GPRMC,083600.00,V,,,,,,,091202,,,N,V");
    reader.handle_line("$GPGGA,083600.00,,,,,0,00,99.9,,,,,,");
    EXPECT_EQ(reader.info(), fixed);
    EXPECT_EQ(fixed, std::string(position) + ";UTC2002-12-09 08:35:59;12.3M");
}

class Fm150Parser : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        g4_manager_reset();
        shell_clear_journal();
        g_sys.g4_ifname = "wwan0";
        g_sys.g4_type = 11;
    }
    // The parsed answers live in globals, so they are reset here as well to keep them out of the
    // next test.
    void TearDown() override { g4_manager_reset(); }
    // Taking the string by value gives the driver a named string to work on, which lets the tests
    // pass literals.
    void parse(std::string answer) { push_cdc_response_fm150ae(answer); }
};

TEST_F(Fm150Parser, AnswerTable) {
    parse("+CSQ: 20,99\r\n");
    EXPECT_EQ(g_g4_strength.load(), 57);
    // The quoted operator becomes the service provider, and the last number, 11, selects the mode
    // text.
    parse("+COPS: 0,2,\"46001\",11\r\n\r\nOK\r\n");
    EXPECT_EQ(g_g4_service_provider.get(), "46001");
    std::string mode;
    ASSERT_TRUE(g4_mode(mode));
    EXPECT_EQ(mode, "NR5G-SA");
    // An answer with neither operator nor mode puts both back to Unknown instead of keeping 46001
    // and the old mode.
    parse("+COPS: 0\r\n");
    g4_mode(mode);
    EXPECT_EQ(mode, "Unknown");
    EXPECT_EQ(g_g4_service_provider.get(), "Unknown");
    // No +CME ERROR: in this driver's list.
    g_g4_cme_error = 0;
    parse("+CME ERROR: 10\r\n");
    EXPECT_EQ(g_g4_cme_error.load(), 0);
    // The second number, the registration state, is what lands in g_g4_cme_error. The journal was
    // cleared in SetUp, so the single DHCP client start counted below covers all the answers
    // parsed in this test.
    parse("+CGREG: 0,5\r\n");
    EXPECT_EQ(g_g4_cme_error.load(), 5);
    EXPECT_EQ(count_ran("udhcpc -i wwan0 "), 1u);
    EXPECT_EQ(get_4g_gps(), ";;");
}

class Fm150Modem : public ::testing::Test {
protected:
    // gtest runs TearDown even when a failed ASSERT leaves the test early, so the modem is stopped
    // in that case too.
    void TearDown() override { modem.stop(); }
    modem_fixture modem;
};

// One long scenario in which each step relies on the state left by the one before. The journal is
// cleared only once, so the command counts add up: an unchanged count means no new start, and a
// count of 2 means one more.
TEST_F(Fm150Modem, SimSlotDialToolLeaseAndGps) {
    modem.start("FM150-AE");
    EXPECT_EQ(get_4g_module_name(), "FM150-AE-00");
    EXPECT_EQ(g4_imei(), "861234567890123");
    g_sys.g4_simcard_id = 0;
    write_text_file(modem.root + "/tmp/wwan0_dhcp_ip", "10.9.9.9\n");
    // Commands run while the modem was starting must not enter the counts below.
    shell_clear_journal();

    // The first step applies the SIM slot, then starts the dial tool (which
    // brings the lease) and the DHCP client.
    EXPECT_EQ(read_status_fm150ae(), 0);
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB1 AT+GTDUALSIM=0"));
    EXPECT_EQ(count_ran("killall fibocom-dial"), 1u);
    EXPECT_EQ(count_ran(runtime_dir() + "fibocom-dial &"), 1u);
    EXPECT_EQ(count_ran("udhcpc -i wwan0 "), 1u);
    EXPECT_TRUE(modem.has_lease("wwan0"));

    // Running tools are not started again; the same slot is not applied again.
    read_status_fm150ae();
    EXPECT_EQ(count_ran(runtime_dir() + "fibocom-dial &"), 1u);
    EXPECT_EQ(count_ran("udhcpc -i wwan0 "), 1u);
    // The shorter pattern would also catch a killall of another program, so it proves that the
    // repeated poll killed nothing at all.
    EXPECT_EQ(count_ran("killall"), 1u);

    // A changed slot: the tool is killed, the lease removed, the slot applied.
    g_sys.g4_simcard_id = 1;
    read_status_fm150ae();
    EXPECT_TRUE(modem.wait_received("/dev/ttyUSB1 AT+GTDUALSIM=1"));
    EXPECT_EQ(count_ran("killall fibocom-dial"), 2u);
    EXPECT_EQ(count_ran(runtime_dir() + "fibocom-dial &"), 2u);

    // With the address: the poll rotation on the second port; the first
    // registered answer switches GPS on and starts the reader.
    adaptor_update();
    // Without an address the poll would not enter the rotation checked next, so the test stops
    // here.
    ASSERT_FALSE(g4_ip().empty());
    capture_log();
    const size_t before = modem.received().size();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_status_fm150ae(), 0);
    std::vector<std::string> got = modem.received_since(before);
    // Guards the indexing below. Three polls give six lines because the first one, AT+CGREG?, is
    // followed by the three GPS commands on the other port.
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[0], "/dev/ttyUSB2 AT+CGREG?");
    EXPECT_EQ(got[1], "/dev/ttyUSB1 at+gtgpsepo=1");
    EXPECT_EQ(got[2], "/dev/ttyUSB1 at+gtgpscfg=0,1");
    EXPECT_EQ(got[3], "/dev/ttyUSB1 at+gtgpspower=1");
    EXPECT_EQ(got[4], "/dev/ttyUSB2 AT+CSQ");
    EXPECT_EQ(got[5], "/dev/ttyUSB2 AT+COPS?");
    EXPECT_EQ(count_captured("enable gps"), 1u);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string gps;
    // Position and altitude come from different sentences, so the text can be half filled for a
    // while. A trailing semicolon means that the altitude is still missing. After the deadline the
    // loop ends and the comparison below reports the last text.
    while ((gps = get_4g_gps()) == ";;" || gps.back() == ';') {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(gps, std::string(position) + ";UTC2026-12-17 08:35:59;12.3M");
    EXPECT_EQ(count_captured("open /dev/ttyUSB3 success"), 1u);

    // Later registered answers do not enable it again.
    for (int i = 0; i < 3; ++i) read_status_fm150ae();
    EXPECT_EQ(count_captured("enable gps"), 1u);
    set_log_sink(nullptr);
}

TEST_F(Fm150Modem, GpsPortWithoutLineEndsIsBounded) {
    // The test's own port stands for the GPS port: the modem leaves it alone.
    test_box_root();
    const int master = device::sim::serial().create_port("/dev/ttyUSB3");
    ASSERT_GE(master, 0);
    modem.start("FM150-AE");
    capture_log();
    read_gps_fm150ae& reader = g_read_gps();
    // The worker is started by hand, so no registered answer is needed to get the reader going.
    // running is set first so that the new thread already finds it set.
    reader.running = 1;
    reader.worker = std::thread(&read_gps_fm150ae::thread_do, &reader);
    const std::string junk(1000, 'x');
    // 6 * 1000 bytes arrive without a line end. The pauses spread them over time, so the reader
    // meets them as a growing unfinished line rather than one burst.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(write(master, junk.data(), junk.size()), ssize_t(junk.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // The leading line end closes whatever junk is still held. Without it the sentence would be
    // the tail of a line of x characters and would not be recognised.
    const std::string good = std::string("\r\n") + rmc + "\r\n";
    ASSERT_EQ(write(master, good.data(), good.size()), ssize_t(good.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (get_gps_info_fm150ae() == ";;" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(get_gps_info_fm150ae(), std::string(position) + ";UTC2002-12-09 08:35:59;");
    // At least one, not an exact number, because the reader thread and not the test decides how
    // the bytes are grouped.
    EXPECT_GE(count_captured("without a line end dropped"), 1u);
    reader.stop(); // joins: the reader never outlives its owner
    EXPECT_FALSE(reader.worker.joinable());
    // Closed only after the join, so the worker is not using the port when its other end goes
    // away. The test created this port itself and therefore also removes its node.
    close(master);
    unlink((modem.root + "/dev/ttyUSB3").c_str());
    set_log_sink(nullptr);
}

} // namespace
