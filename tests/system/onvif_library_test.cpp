// ONVIF in library mode (onvif_mode 1): the real program starts the ONVIF
// library stand-in on its own port, and a standard SOAP client (python3-zeep
// with the test support's WSDL subset and a WS-Security UsernameToken digest)
// reads and changes the device through box's exported callbacks. ffprobe
// decodes the stream URI and the snapshot handed out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "box_process.h"
#include "onvif_box.h"
#include "onvif_wsdl.h"

namespace {

// Prints "key=value" lines.
const char* const kClient = R"(device = signed.create_service(DB, base + 'device_service')
media = signed.create_service(MB, base + 'media')

clock = plain.create_service(DB, base + 'device_service').GetSystemDateAndTime()
print('clock_type=%s' % clock.DateTimeType)
try:
    plain.create_service(DB, base + 'device_service').GetDeviceInformation()
    print('unsigned=answered')
except Fault as e:
    print('unsigned=fault %s' % e.subcodes[0].localname)
info = device.GetDeviceInformation()
print('manufacturer=%s' % info.Manufacturer)
print('model=%s' % info.Model)
print('serial=%s' % info.SerialNumber)
caps = device.GetCapabilities(Category=['All'])
print('device_xaddr=%s' % caps.Device.XAddr)
print('media_xaddr=%s' % caps.Media.XAddr)
profiles = media.GetProfiles()
print('profiles=%s' % ','.join(p.token for p in profiles))
uri = media.GetStreamUri(StreamSetup={'Stream': 'RTP-Unicast', 'Transport': {'Protocol': 'RTSP'}},
                         ProfileToken='profile_0_0')
print('uri=%s' % uri.Uri)
device.SetHostname(Name='cam-library')
print('hostname=set')
print('read_hostname=%s' % device.GetHostname().Name)
print('scopes=%s' % ' '.join(s.ScopeItem for s in device.GetScopes()))
for token in ('profile_0_0', 'profile_1_0'):
    try:
        print('snapshot_%s=%s' % (token, media.GetSnapshotUri(ProfileToken=token).Uri))
    except Fault as e:
        print('snapshot_%s=fault %s' % (token, e.subcodes[0].localname))
try:
    device.SetHostname(Name='bad name;reboot')
    print('bad_hostname=accepted')
except Fault as e:
    print('bad_hostname=fault %s' % e.subcodes[0].localname)
device.SetSystemDateAndTime(DateTimeType='Manual', DaylightSavings=False,
                            UTCDateTime={'Time': {'Hour': 8, 'Minute': 7, 'Second': 6},
                                         'Date': {'Year': 2024, 'Month': 3, 'Day': 9}})
print('datetime=set')
try:
    device.SetSystemDateAndTime(DateTimeType='Manual', DaylightSavings=False,
                                UTCDateTime={'Time': {'Hour': 8, 'Minute': 7, 'Second': 6},
                                             'Date': {'Year': 2024, 'Month': 2, 'Day': 31}})
    print('impossible_date=set')
except Fault as e:
    print('impossible_date=fault %s' % e.subcodes[0].localname)
media.SetOSD(OSD={'token': 'osd_0_1', 'VideoSourceConfigurationToken': 'video_source_config_0', 'Type': 'Text',
                  'Position': {'Type': 'Custom', 'Pos': {'x': 160, 'y': 90}},
                  'TextString': {'Type': 'Plain', 'FontSize': 24, 'PlainText': 'Hall 2'}})
print('osd=set')
)";

// Splits at the first '=' only, so a value may itself contain '='. A line without one is dropped
// and a repeated key keeps its last value. "unsigned=fault NotAuthorized" becomes the key
// "unsigned" with the value "fault NotAuthorized".
std::map<std::string, std::string> parse_lines(const std::string& out) {
    std::map<std::string, std::string> kv;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

} // namespace

// The client script makes all its changes in one run. Its printed answers are checked first, then
// the two media URIs it received, and last the traces its changes left in the log and in box.ini.
TEST(OnvifLibrarySystem, ZeepThroughTheCallbacks) {
    std::string why;
    if (!in_test_sandbox(&why)) GTEST_SKIP() << "needs the private network namespace: " << why;
    std::string out;
    // Box is configured with this address and the client connects to it, so it has to exist on
    // loopback before box starts. The skip above comes first because this command changes the
    // network of whatever namespace it runs in.
    ASSERT_EQ(run_client("ip addr add 198.51.100.8/32 dev lo", &out), 0) << out;

    const int http = free_tcp_port();
    // Web, RTSP and ONVIF each need a port of their own, so a draw that repeats an earlier one is
    // drawn again.
    int rtsp = free_tcp_port();
    while (rtsp == http) rtsp = free_tcp_port();
    int onvif = free_tcp_port();
    while (onvif == http || onvif == rtsp) onvif = free_tcp_port();
    // The address and MAC given here come back later in the service addresses, the stream URI and
    // the serial number, so the expectations below must change along with them.
    std::map<std::string, std::string> ini = onvif_box_ini(http, rtsp, 1, "zeep-pass",
                                                           {{"onvif_port", std::to_string(onvif)},
                                                            {"ip0", "198.51.100.8"},
                                                            {"mac0", "00:08:08:0a:1b:66"},
                                                            {"hostname", "encoder"}});
    // Input 0's second stream gives JPEG pictures: the input's snapshot.
    for (const auto& kv : std::map<std::string, std::string>{{"venc_enable", "1"},
                                                             {"venc_codec", "1002"},
                                                             {"rtsp_enable", "1"},
                                                             {"venc_width_height_same_as_input", "0"},
                                                             {"venc_prefer_width", "320"},
                                                             {"venc_prefer_height", "180"}})
        ini["g0_s1_" + kv.first] = kv.second;
    box_process box(ini);
    small_onvif_inputs(box.root());
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("onvif_start ok: port=" + std::to_string(onvif), 30000)) << box.log();
    ASSERT_TRUE(box.wait_for_log("vb size:", 30000)) << box.log();
    // This is the baseline for the rebuild check near the end: one "vb size:" line before the
    // client runs, two after its overlay change.
    EXPECT_EQ(count_of(box.log(), "vb size:"), 1u);

    const std::string dir = make_temp_dir("onvif_library");
    write_text_file(dir + "/onvif.wsdl", k_onvif_test_wsdl);
    // The prologue has to come first: the script uses signed, plain, DB, MB, base and Fault
    // without defining them.
    write_text_file(dir + "/client.py", std::string(k_onvif_zeep_prologue) + kClient);
    // Still holds what the ip command printed; only the client's lines may reach the parser.
    out.clear();
    // An exception the script does not catch ends Python with a non-zero status, so every call
    // outside a try block has to succeed for this to pass.
    ASSERT_EQ(run_client("/usr/bin/python3 " + dir + "/client.py " + dir + "/onvif.wsdl 198.51.100.8 " +
                             std::to_string(onvif) + " zeep-pass",
                         &out, 120),
              0)
        << out << box.log();
    // Looking up a key that was not printed gives an empty string, so a missing line shows up as a
    // failed comparison.
    auto kv = parse_lines(out);
    EXPECT_EQ(kv["clock_type"], "Manual");
    // The clock above was read through the same unsigned client, so the refusal depends on the
    // operation and is not a blanket one.
    EXPECT_EQ(kv["unsigned"], "fault NotAuthorized") << out;
    EXPECT_EQ(kv["manufacturer"], "Morvale");
    EXPECT_EQ(kv["model"], "H.26x Encoder");
    // The library reports mac0 exactly as configured, with its colons and lower-case letters.
    EXPECT_EQ(kv["serial"], "00:08:08:0a:1b:66");
    const std::string base = "http://198.51.100.8:" + std::to_string(onvif);
    EXPECT_EQ(kv["device_xaddr"], base + "/onvif/device_service");
    EXPECT_EQ(kv["media_xaddr"], base + "/onvif/media");
    // The prefix is 12 characters including the comma, so this also requires at least one more
    // profile after profile_0_0.
    EXPECT_EQ(kv["profiles"].compare(0, 12, "profile_0_0,"), 0) << out;
    EXPECT_EQ(kv["uri"], "rtsp://198.51.100.8:" + std::to_string(rtsp) + "/0") << out;
    EXPECT_EQ(kv["hostname"], "set");
    EXPECT_EQ(kv["read_hostname"], "cam-library");
    // The scopes are joined by blanks. The one appended lets the last scope match too, and the
    // blanks around the pattern keep a longer name such as cam-library2 from passing.
    EXPECT_NE((kv["scopes"] + " ").find(" onvif://www.onvif.org/name/cam-library "), std::string::npos) << out;
    EXPECT_NE((kv["scopes"] + " ").find(" onvif://www.onvif.org/location/city/Morvale "), std::string::npos) << out;
    // The picture comes from the web port, not the ONVIF port. Its number 1 is the JPEG stream
    // g0_s1, although the client asked with the token of stream 0.
    const std::string snapshot = "http://198.51.100.8:" + std::to_string(http) + "/1.jpg";
    EXPECT_EQ(kv["snapshot_profile_0_0"], snapshot) << out;
    EXPECT_EQ(kv["snapshot_profile_1_0"], "fault ActionNotSupported") << out;
    // The bad name is sent after the good one, so finding cam-library in box.ini below also shows
    // that the refused name was not stored.
    EXPECT_EQ(kv["bad_hostname"], "fault InvalidArgVal") << out;
    EXPECT_EQ(kv["datetime"], "set") << out;
    // Day 31 lies within 1 to 31, so only a check against the length of the month catches it:
    // February 2024 has 29 days.
    EXPECT_EQ(kv["impossible_date"], "fault InvalidArgVal") << out;
    EXPECT_EQ(kv["osd"], "set") << out;

    // The stream plays.
    std::string probe;
    // A live stream has no end, so %+#5 stops after five packets. With -count_frames ffprobe
    // decodes them, and nb_read_frames counts pictures that really came out.
    ASSERT_EQ(run_client("ffprobe -v error -rtsp_transport tcp -select_streams v -read_intervals %+#5 -count_frames "
                         "-show_entries stream=codec_name,width,nb_read_frames -of csv=p=0 " +
                             kv["uri"],
                         &probe, 40),
              0)
        << probe;
    EXPECT_EQ(probe, "h264,320,5\n");
    // The snapshot is a JPEG picture.
    probe.clear();
    ASSERT_EQ(run_client("ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 " + snapshot, &probe, 40),
              0)
        << probe;
    // ffprobe calls the JPEG codec mjpeg. The width is the venc_prefer_width set for g0_s1 above.
    EXPECT_EQ(probe, "mjpeg,320\n");

    // The host name was saved, the clock set through the shell seam, and the
    // overlay change rebuilt the pipeline once.
    EXPECT_NE(read_text_file(box.root() + "/box/box.ini").find("\nhostname:cam-library\n"), std::string::npos);
    // The client sent month 3, day 9 and 8:07:06 as plain numbers; the command carries them padded
    // to two digits.
    EXPECT_TRUE(box.wait_for_log("date -u -s 2024.03.09-08:07:06", 30000)) << box.log();
    // The indexes come from the token osd_0_1, and 4/4 means the change reached four streams out
    // of four.
    EXPECT_TRUE(box.wait_for_log("host: SetOSD[0:1] synced_streams=4/4", 30000)) << box.log();
    EXPECT_TRUE(box.wait_for_log("onvif SetHostname: cam-library", 30000)) << box.log();
    // The rebuild may still be under way when the client exits, so this polls for up to 15 seconds
    // (150 times 100 ms). A timeout leaves the count at 1 and fails the next check.
    for (int i = 0; i < 150 && count_of(box.log(), "vb size:") < 2; ++i) usleep(100 * 1000);
    EXPECT_EQ(count_of(box.log(), "vb size:"), 2u) << box.log();
    const std::string ini_text = read_text_file(box.root() + "/box/box.ini");
    // The newlines on both sides tie the match to a whole line, so a longer text or a key that
    // merely ends the same way does not pass.
    EXPECT_NE(ini_text.find("\ng0_s0_osd1_txt:Hall 2\n"), std::string::npos);
    box.stop();
    remove_tree(dir);
}

// The device's library resolves the callbacks by name in box's dynamic
// symbol table.
TEST(OnvifLibrarySystem, CallbacksAreExported) {
    std::string out;
    // With -D nm reads the dynamic symbol table only, so a function that is linked in but not
    // exported does not appear.
    ASSERT_EQ(run_client(std::string("nm -D --defined-only ") + BOX_BINARY, &out), 0) << out;
    const char* names[] = {"onvif_host_log",
                           "onvif_host_set_timezone",
                           "onvif_host_set_datetime",
                           "onvif_host_set_scopes",
                           "onvif_host_reboot",
                           "onvif_host_factory_reset",
                           "onvif_host_set_hostname",
                           "onvif_host_get_hostname",
                           "onvif_host_get_location",
                           "onvif_host_get_username",
                           "onvif_host_get_password",
                           "onvif_host_get_ip",
                           "onvif_host_get_phy1_ip",
                           "onvif_host_get_wifi_ip",
                           "onvif_host_virtual_address_enabled",
                           "onvif_host_get_virtual_address",
                           "onvif_host_get_max_group",
                           "onvif_host_find_group_by_ip",
                           "onvif_host_get_mac_by_ip",
                           "onvif_host_get_stream_uri_by_ip",
                           "onvif_host_get_snapshot_uri",
                           "onvif_host_get_osd_text",
                           "onvif_host_get_osd_position",
                           "onvif_host_set_osd"};
    // "T" marks a global function in the code section. nm prints names undecoded here, so a
    // callback with C++ linkage would appear mangled and fail. The newline stops a longer name
    // from matching, and EXPECT lets one run report every missing callback.
    for (const char* name : names)
        EXPECT_NE(out.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
}
