// The library stand-in's SOAP service without sockets: signed and unsigned
// requests against box's real callbacks, faults, and the HTTP framing.
#include "onvif/onvif_service.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base64.h"
#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "network_utils.h"
#include "onvif_host.h"
#include "sha1.h"
#include "shell.h"

namespace {

// Counted by the callbacks that SetUp installs, which capture nothing and so need file scope.
// SetUp sets both back to 0 for each test.
int g_saves = 0, g_stops = 0;

std::string b64(const std::string& raw) {
    char out[256];
    // The length goes in as the room available and comes back as the characters written. The
    // 20-byte digest needs 28 of the 256.
    int len = sizeof out;
    base64_encode(reinterpret_cast<const unsigned char*>(raw.data()), (int)raw.size(), out, &len);
    return std::string(out, (size_t)len);
}

// A WS-Security header as python3-zeep writes it, with a fresh nonce.
std::string token(const std::string& user, const std::string& password) {
    static int counter = 0;
    // The counter keeps nonces apart within a run and the time keeps them apart between runs. The
    // service remembers nonces, so a repeated one would have a change refused.
    const std::string nonce = "nonce-" + std::to_string(++counter) + "-" + std::to_string(time(nullptr));
    char created[32];
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%S+00:00", &t);
    // The digest covers the nonce's raw bytes, then the creation time, then the password, in that
    // order. The header below carries the nonce in Base64, so the service has to decode it before
    // it can compute the same SHA-1.
    const std::string text = nonce + created + password;
    unsigned char d[20];
    sha1_hash(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return "<wsse:Security><wsse:UsernameToken><wsse:Username>" + user + "</wsse:Username><wsse:Password>" +
           b64(std::string(reinterpret_cast<char*>(d), 20)) + "</wsse:Password><wsse:Nonce>" + b64(nonce) +
           "</wsse:Nonce><wsu:Created>" + created + "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

// An empty header leaves an empty SOAP Header element, which is how the unsigned requests are
// made.
std::string envelope(const std::string& body, const std::string& header = "") {
    return "<?xml version='1.0' encoding='utf-8'?><soap-env:Envelope "
           "xmlns:soap-env=\"http://www.w3.org/2003/05/soap-envelope\"><soap-env:Header>" +
           header + "</soap-env:Header><soap-env:Body>" + body + "</soap-env:Body></soap-env:Envelope>";
}

// Sets up both sides of the service: `config` stands for what the library was started with, and
// g_sys for box's settings that the callbacks read and change. Requests go straight to
// onvif_lib_answer as text.
class OnvifService : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        default_config();
        g_sys.html_username = "admin";
        // Must equal the default password of ask, or the signed requests in the tests below would
        // be refused.
        g_sys.html_password = "zeep-pass";
        g_sys.hostname = "encoder";
        g_sys.lan[0].dhcp_enable = 0;
        g_sys.lan[0].ip = "192.168.1.168";
        g_sys.lan[0].mac = "00:08:08:0A:1B:66";
        g_sys.rtsp_port1 = 8554;
        generate_onvif_address_pool();
        onvif_host_effects& e = onvif_host_effects_get();
        e.check_config = [] {};
        // Replaces the effects with harmless ones, so that a save or a stream stop is counted
        // rather than carried out. TearDown brings the default ones back.
        e.save_config = [] { ++g_saves; };
        e.stop_get_stream = [] { ++g_stops; };
        g_saves = g_stops = 0;
        // Without this, shell_ran could find a command left in the journal by an earlier test.
        shell_clear_journal();
        config.manufacturer = "Morvale";
        config.model = "H.26x Encoder";
        config.firmware_version = "2.22";
        config.serial_number = "00:08:08:0A:1B:66";
        config.hardware_id = "1.0";
        config.service_port = 8899;
        config.mode = 1;
        onvif_lib_stream s;
        // Groups and streams count from 0, so this is the third group's second stream. The token
        // profile_2_1 spells the same two numbers.
        s.group = 2;
        s.stream = 1;
        s.channel = 9;
        s.token = "profile_2_1";
        s.name = "Stream 2-1";
        s.uri = "rtsp://192.168.1.168:8554/9";
        s.width = 1280;
        s.height = 720;
        config.streams = {s};
    }
    void TearDown() override { onvif_host_effects_get() = onvif_host_default_effects(); }

    // Signs every signed request with a new token, so the replay rule does not get in the way.
    // `address` is the address the client reached, and the service builds its URLs and picks the
    // group from it.
    onvif_lib_reply ask(const std::string& body, bool signed_request = true, const std::string& address = "192.168.1.168",
                        const std::string& password = "zeep-pass") {
        return onvif_lib_answer(config, "/onvif/device_service",
                                envelope(body, signed_request ? token("admin", password) : ""), address, 8899);
    }

    onvif_lib_config config;
};

bool has(const onvif_lib_reply& r, const std::string& part) { return r.body.find(part) != std::string::npos; }

} // namespace

TEST_F(OnvifService, LoginIsNeededForAllButTheClock) {
    // The clock is open without login because a client has to know the device's time before it can
    // make a token with a valid creation time.
    onvif_lib_reply r = ask("<tds:GetSystemDateAndTime/>", false);
    EXPECT_EQ(r.status, 200);
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    EXPECT_TRUE(has(r, "<tt:Year>" + std::to_string(t.tm_year + 1900) + "</tt:Year>")) << r.body;

    const char* ops[] = {"<tds:GetDeviceInformation/>", "<tds:GetCapabilities/>", "<trt:GetProfiles/>",
                         "<tds:SetHostname><tds:Name>x</tds:Name></tds:SetHostname>", "<tds:SystemReboot/>"};
    for (const char* op : ops) {
        SCOPED_TRACE(op);
        // Two ways to fail: no security header at all, and a well-formed one signed with the wrong
        // password. Both must give the same fault.
        for (onvif_lib_reply refused : {ask(op, false), ask(op, true, "192.168.1.168", "wrong")}) {
            EXPECT_EQ(refused.status, 400);
            EXPECT_TRUE(has(refused, "<env:Value>ter:NotAuthorized</env:Value>")) << refused.body;
            // Matters most for SystemReboot: a refused request must not leave a reboot to be done
            // after the answer.
            EXPECT_EQ(refused.after, onvif_lib_after::nothing);
        }
    }
    // One of the refused operations was SetHostname, so the name shows that the refusal came
    // before the callback.
    EXPECT_EQ(g_sys.hostname.get(), "encoder");

    // A token that already passed is refused for a change; a read may
    // repeat it (clients sign requests of one millisecond alike).
    const std::string header = token("admin", "zeep-pass");
    const std::string read = envelope("<tds:GetDeviceInformation/>", header);
    const std::string change = envelope("<tds:SetHostname><tds:Name>cam9</tds:Name></tds:SetHostname>", header);
    EXPECT_EQ(onvif_lib_answer(config, "/onvif/media", read, "192.168.1.168", 8899).status, 200);
    EXPECT_EQ(onvif_lib_answer(config, "/onvif/media", read, "192.168.1.168", 8899).status, 200);
    // The signature is still correct, as the two reads have shown. The refusal comes from the
    // nonce having been seen, which means that reads are remembered too.
    EXPECT_EQ(onvif_lib_answer(config, "/onvif/media", change, "192.168.1.168", 8899).status, 400);
    EXPECT_EQ(g_sys.hostname.get(), "encoder");
}

TEST_F(OnvifService, DeviceFactsAndAddresses) {
    onvif_lib_reply r = ask("<tds:GetDeviceInformation/>");
    EXPECT_TRUE(has(r, "<tds:Manufacturer>Morvale</tds:Manufacturer><tds:Model>H.26x Encoder</tds:Model>"
                       "<tds:FirmwareVersion>2.22</tds:FirmwareVersion>"
                       "<tds:SerialNumber>00:08:08:0A:1B:66</tds:SerialNumber>"))
        << r.body;
    r = ask("<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>", true, "10.1.2.3");
    EXPECT_TRUE(has(r, "<tt:XAddr>http://10.1.2.3:8899/onvif/device_service</tt:XAddr>")) << r.body;
    EXPECT_TRUE(has(r, "<tt:XAddr>http://10.1.2.3:8899/onvif/media</tt:XAddr>")) << r.body;
    r = ask("<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>", true,
            "fe80::1");
    // An IPv6 address needs brackets in a URL, since otherwise its colons could not be told from
    // the one before the port.
    EXPECT_TRUE(has(r, "<tds:XAddr>http://[fe80::1]:8899/onvif/device_service</tds:XAddr>")) << r.body;
    EXPECT_TRUE(has(r, "<tds:XAddr>http://[fe80::1]:8899/onvif/media</tds:XAddr>")) << r.body;
    r = ask("<tds:GetHostname/>");
    EXPECT_TRUE(has(r, "<tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP><tt:Name>encoder</tt:Name>"))
        << r.body;
    // The slash in the location is kept as it is, so the scope has one path level more than the
    // name scope.
    g_sys.onvif_location = "hall/2";
    r = ask("<tds:GetScopes/>");
    EXPECT_TRUE(has(r, "<tt:ScopeDef>Configurable</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/name/encoder"))
        << r.body;
    EXPECT_TRUE(has(r, "<tt:ScopeItem>onvif://www.onvif.org/location/hall/2</tt:ScopeItem>")) << r.body;
}

TEST_F(OnvifService, ProfilesAndUris) {
    onvif_lib_reply r = ask("<trt:GetProfiles/>");
    // Token, name and size come from the stream entry made in SetUp.
    EXPECT_TRUE(has(r, "<trt:Profiles token=\"profile_2_1\" fixed=\"true\"><tt:Name>Stream 2-1</tt:Name>")) << r.body;
    EXPECT_TRUE(has(r, "<tt:Width>1280</tt:Width><tt:Height>720</tt:Height>"));

    const std::string get_uri = "<trt:GetStreamUri><trt:StreamSetup/><trt:ProfileToken>profile_2_1</trt:ProfileToken>"
                                "</trt:GetStreamUri>";
    r = ask(get_uri);
    EXPECT_TRUE(has(r, "<tt:Uri>rtsp://192.168.1.168:8554/9</tt:Uri>")) << r.body;
    // With virtual addresses the address reached picks the group.
    g_sys.onvif_virtual_address_enable = 1;
    // The token sent is still profile_2_1. Address .169 changes the group to 1 while the stream
    // number 1 is kept from the profile, so the URI is that of g_group[1].stream[1]: port 8554 and
    // /5.
    g_group[1].stream[1].rtsp_enable = 1;
    g_group[1].stream[1].rtsp_uri = "/5";
    r = ask(get_uri, true, "192.168.1.169");
    EXPECT_TRUE(has(r, "<tt:Uri>rtsp://192.168.1.169:8554/5</tt:Uri>")) << r.body;
    g_group[1].stream[1].rtsp_enable = 0;
    // A stream whose RTSP output is off has no URI to give, and the answer is the same fault as
    // for an unknown profile below.
    EXPECT_TRUE(has(ask(get_uri, true, "192.168.1.169"), "ter:InvalidArgVal"));

    r = ask("<trt:GetStreamUri><trt:ProfileToken>profile_9_9</trt:ProfileToken></trt:GetStreamUri>");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(has(r, "ter:InvalidArgVal"));
}

// A snapshot is a JPEG of the profile's input, whatever the profile encodes.
TEST_F(OnvifService, SnapshotOfTheProfilesInput) {
    // Copies the profile from SetUp and moves it to group 0, stream 0, so that the table below has
    // two profiles on different inputs.
    onvif_lib_stream first = config.streams[0];
    first.group = first.stream = first.channel = 0;
    first.token = "profile_0_0";
    config.streams.push_back(first);
    g_sys.http_port1 = 8080;
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s) {
            g_group[g].stream[s].http_jpg_enable = 0;
            // The number is group * 4 + stream, so a URI names its source: group 0 stream 1 is
            // /1.jpg, and group 2 stream 3 is /11.jpg.
            g_group[g].stream[s].http_jpg_uri = "/" + std::to_string(g * 4 + s) + ".jpg";
        }
    // Neither of the two JPEG streams switched on is the profile's own stream: profile_0_0 is
    // stream 0 and profile_2_1 is stream 1. The answer must therefore come from a search through
    // the input's streams.
    g_group[0].stream[1].http_jpg_enable = 1;
    g_group[2].stream[3].http_jpg_enable = 1;
    // A URI is expected only where the group reached and the profile's group agree. The last row
    // reaches group 1 through .169 with a profile of group 2, and so gets the fault.
    struct row {
        int virtual_addresses;
        const char* address;
        const char* profile;
        const char* uri; // empty: the fault
    } rows[] = {
        // Input 0's JPEG stream is stream 1.
        {0, "192.168.1.168", "profile_0_0", "http://192.168.1.168:8080/1.jpg"},
        // Box answers for the group of the address reached: input 0 here,
        // not the profile's input 2.
        {0, "192.168.1.168", "profile_2_1", ""},
        // Group 2's own address: its JPEG stream 3.
        {1, "192.168.1.170", "profile_2_1", "http://192.168.1.170:8080/11.jpg"},
        {1, "192.168.1.169", "profile_2_1", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.profile) + " on " + r.address);
        g_sys.onvif_virtual_address_enable = r.virtual_addresses;
        onvif_lib_reply reply = ask(std::string("<trt:GetSnapshotUri><trt:ProfileToken>") + r.profile +
                                        "</trt:ProfileToken></trt:GetSnapshotUri>",
                                    true, r.address);
        if (*r.uri) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(has(reply, std::string("<tt:Uri>") + r.uri + "</tt:Uri>")) << reply.body;
        } else {
            EXPECT_TRUE(has(reply, "<env:Value>ter:ActionNotSupported</env:Value>")) << reply.body;
        }
    }
    // An unknown token gives InvalidArgVal, while a known profile without a usable JPEG gives
    // ActionNotSupported, so a client can tell the two apart.
    onvif_lib_reply reply =
        ask("<trt:GetSnapshotUri><trt:ProfileToken>profile_9_9</trt:ProfileToken></trt:GetSnapshotUri>");
    EXPECT_TRUE(has(reply, "ter:InvalidArgVal")) << reply.body;
}

TEST_F(OnvifService, SetsGoThroughTheCallbacksAndRefusalsAreReadBack) {
    onvif_lib_reply r = ask("<tds:SetHostname><tds:Name>cam-7</tds:Name></tds:SetHostname>");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g_sys.hostname.get(), "cam-7");
    // One accepted change makes exactly one save.
    EXPECT_EQ(g_saves, 1);
    r = ask("<tds:SetHostname><tds:Name>bad name;reboot</tds:Name></tds:SetHostname>");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(has(r, "ter:InvalidArgVal"));
    // The refused name must leave the earlier one in place, so the value is read back as well as
    // the fault.
    EXPECT_EQ(g_sys.hostname.get(), "cam-7");

    // One request sets two settings: what follows name/ becomes the hostname and what follows
    // location/ the location. Only that prefix is cut off, so the slash inside hall/2 stays.
    r = ask("<tds:SetScopes><tds:Scopes>onvif://www.onvif.org/name/cam-8</tds:Scopes>"
            "<tds:Scopes>onvif://www.onvif.org/location/hall/2</tds:Scopes></tds:SetScopes>");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g_sys.hostname.get(), "cam-8");
    EXPECT_EQ(g_sys.onvif_location.get(), "hall/2");
    // The reference &#10; becomes a line feed when the XML is decoded, so the check has to look at
    // the decoded text. The location then keeps its old value.
    r = ask("<tds:SetScopes><tds:Scopes>onvif://www.onvif.org/location/a&#10;b</tds:Scopes></tds:SetScopes>");
    EXPECT_TRUE(has(r, "ter:InvalidArgVal")) << r.body;
    EXPECT_EQ(g_sys.onvif_location.get(), "hall/2");

    r = ask("<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType>"
            "<tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime>"
            "<tt:Time><tt:Hour>8</tt:Hour><tt:Minute>7</tt:Minute><tt:Second>6</tt:Second></tt:Time>"
            "<tt:Date><tt:Year>2024</tt:Year><tt:Month>3</tt:Month><tt:Day>9</tt:Day></tt:Date>"
            "</tds:UTCDateTime></tds:SetSystemDateAndTime>");
    EXPECT_EQ(r.status, 200) << r.body;
    // The request gives the time before the date and without leading zeros. The command has the
    // date first and two digits per field, so month 3 and day 9 become 03.09 and 8:7:6 becomes
    // 08:07:06.
    EXPECT_TRUE(shell_ran("date -u -s 2024.03.09-08:07:06"));
    r = ask("<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:UTCDateTime>"
            "<tt:Time><tt:Hour>25</tt:Hour><tt:Minute>7</tt:Minute><tt:Second>6</tt:Second></tt:Time>"
            "<tt:Date><tt:Year>2024</tt:Year><tt:Month>3</tt:Month><tt:Day>9</tt:Day></tt:Date>"
            "</tds:UTCDateTime></tds:SetSystemDateAndTime>");
    EXPECT_EQ(r.status, 400);
    // Times box refuses (a day the month lacks, a year before its floor) are
    // faults too: nothing was set.
    for (const char* date : {"<tt:Year>2024</tt:Year><tt:Month>2</tt:Month><tt:Day>31</tt:Day>",
                             "<tt:Year>2017</tt:Year><tt:Month>3</tt:Month><tt:Day>9</tt:Day>"}) {
        // For February 31 the month and the day are each within their usual range, so checking the
        // fields one by one would not catch it. The second date is a real one, but its year is too
        // early for box.
        r = ask(std::string("<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:UTCDateTime>"
                            "<tt:Time><tt:Hour>8</tt:Hour><tt:Minute>7</tt:Minute><tt:Second>6</tt:Second></tt:Time>"
                            "<tt:Date>") +
                date + "</tt:Date></tds:UTCDateTime></tds:SetSystemDateAndTime>");
        EXPECT_EQ(r.status, 400) << date;
        EXPECT_TRUE(has(r, "ter:InvalidArgVal")) << r.body;
    }

    // The reboot is only reported in `after`, for the caller to carry out. That is also why the
    // resets below can run in the same test.
    EXPECT_EQ(ask("<tds:SystemReboot/>").after, onvif_lib_after::reboot);
    EXPECT_EQ(ask("<tds:SetSystemFactoryDefault><tds:FactoryDefault>Hard</tds:FactoryDefault>"
                  "</tds:SetSystemFactoryDefault>")
                  .after,
              onvif_lib_after::hard_reset);
    EXPECT_EQ(ask("<tds:SetSystemFactoryDefault><tds:FactoryDefault>Soft</tds:FactoryDefault>"
                  "</tds:SetSystemFactoryDefault>")
                  .after,
              onvif_lib_after::soft_reset);
    // An unknown word is a fault and does not fall back to one of the two resets.
    EXPECT_EQ(ask("<tds:SetSystemFactoryDefault><tds:FactoryDefault>Half</tds:FactoryDefault>"
                  "</tds:SetSystemFactoryDefault>")
                  .status,
              400);
}

TEST_F(OnvifService, OverlaysThroughTheCallbacks) {
    // Clears overlay slot 1 on the streams of group 0, so the values checked later must come from
    // the request and not from the defaults.
    for (auto& s : g_group[0].stream) {
        s.osd[1].enable = 0;
        s.osd[1].type = 0;
        s.osd[1].txt = "";
    }
    // osd_0_1 means group 0, overlay slot 1. The text holds &amp; so that both directions are
    // tested: it must be stored as a plain & and escaped again when read back.
    const std::string set = "<trt:SetOSD><trt:OSD token=\"osd_0_1\"><tt:Type>Text</tt:Type><tt:TextString>"
                            "<tt:Type>Plain</tt:Type><tt:FontSize>40</tt:FontSize><tt:FontColor>"
                            "<tt:Color X=\"255\" Y=\"0\" Z=\"16\" Colorspace=\"http://www.onvif.org/ver10/colorspace/RGB\"/>"
                            "</tt:FontColor><tt:PlainText>Hall &amp; 2</tt:PlainText></tt:TextString></trt:OSD>"
                            "</trt:SetOSD>";
    onvif_lib_reply r = ask(set);
    EXPECT_EQ(r.status, 200) << r.body;
    // Changing the overlay must call the stop_get_stream effect once.
    EXPECT_EQ(g_stops, 1);
    // A reference and not a copy, so the check after the refused request further down sees the
    // current value.
    const osd_par& o = g_group[0].stream[0].osd[1];
    EXPECT_EQ(o.txt.get(), "Hall & 2");
    EXPECT_EQ(o.enable, 1);
    EXPECT_EQ(o.font_size, 40);
    // X, Y and Z are red, green and blue: 255 << 16 | 0 << 8 | 16 is 0xFF0010.
    EXPECT_EQ(o.color, 0xFF0010u);
    r = ask("<trt:GetOSDs/>");
    EXPECT_TRUE(has(r, "<trt:OSDs token=\"osd_0_1\">")) << r.body;
    EXPECT_TRUE(has(r, "<tt:PlainText>Hall &amp; 2</tt:PlainText>")) << r.body;

    // The reference &#13; decodes to a carriage return, which is refused in the overlay text just
    // as the line feed is in the location.
    r = ask("<trt:SetOSD><trt:OSD token=\"osd_0_1\"><tt:TextString><tt:PlainText>a&#13;b</tt:PlainText>"
            "</tt:TextString></trt:OSD></trt:SetOSD>");
    EXPECT_TRUE(has(r, "ter:InvalidArgVal")) << r.body;
    EXPECT_EQ(o.txt.get(), "Hall & 2");
    // Group 9 does not exist, so the token has to be checked before its numbers are used as
    // indexes.
    EXPECT_TRUE(has(ask("<trt:SetOSD><trt:OSD token=\"osd_9_1\"/></trt:SetOSD>"), "ter:InvalidArgVal"));
}

TEST_F(OnvifService, FaultsForWhatItCannotServe) {
    // The envelope is unsigned, yet the answer is 404 and not a login fault, so the path is
    // checked first.
    onvif_lib_reply r = onvif_lib_answer(config, "/onvif/ptz", envelope("<x/>"), "127.0.0.1", 8899);
    EXPECT_EQ(r.status, 404);
    // A document type declaration is refused as malformed, although the rest is a complete XML
    // document.
    r = onvif_lib_answer(config, "/onvif/media", "<!DOCTYPE a><a/>", "127.0.0.1", 8899);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(has(r, "ter:WellFormed"));
    // This request is signed, so the fault is about the operation itself. Unsigned, it would not
    // show whether the name is known.
    r = ask("<tds:GetDot11Status/>");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(has(r, "ter:ActionNotSupported"));
}

TEST(OnvifHttp, Framing) {
    const std::string body = "<a/>";
    // `status` is compared only for errors and `keep_alive` only for complete requests; in the
    // other rows they are fillers. HTTP/1.1 keeps the connection unless told to close it, and 1.0
    // closes it. The 9000-byte head has no end, so it must become an error and not a wait for
    // more. The length 65537 is one above 64 KiB.
    struct row {
        const char* name;
        std::string text;
        onvif_http_frame frame;
        int status;
        bool keep_alive;
    } rows[] = {
        {"whole", "POST /onvif/media HTTP/1.1\r\nContent-Length: 4\r\n\r\n<a/>", onvif_http_frame::done, 0, true},
        {"close", "POST /x HTTP/1.1\r\nConnection: close\r\nContent-Length: 4\r\n\r\n<a/>", onvif_http_frame::done, 0,
         false},
        {"1.0", "POST /x HTTP/1.0\r\nContent-Length: 4\r\n\r\n<a/>", onvif_http_frame::done, 0, false},
        {"body not yet", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n<a/>", onvif_http_frame::need_more, 0, true},
        {"head not yet", "POST /x HTTP/1.1\r\nContent-Len", onvif_http_frame::need_more, 0, true},
        {"GET", "GET /x HTTP/1.1\r\n\r\n", onvif_http_frame::error, 405, true},
        {"no length", "POST /x HTTP/1.1\r\n\r\n", onvif_http_frame::error, 411, true},
        {"negative length", "POST /x HTTP/1.1\r\nContent-Length: -4\r\n\r\n", onvif_http_frame::error, 400, true},
        {"two lengths", "POST /x HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\n", onvif_http_frame::error,
         400, true},
        {"too long", "POST /x HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", onvif_http_frame::error, 413, true},
        {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", onvif_http_frame::error, 501, true},
        {"head over 8 KiB", "POST /x HTTP/1.1\r\nX: " + std::string(9000, 'a'), onvif_http_frame::error, 413, true},
        {"bad request line", "POST\r\n\r\n", onvif_http_frame::error, 400, true},
    };
    for (const row& r : rows) {
        onvif_http_request req;
        size_t used = 0;
        int status = 0;
        EXPECT_EQ(onvif_http_take(r.text, req, used, status), r.frame) << r.name;
        if (r.frame == onvif_http_frame::error) {
            EXPECT_EQ(status, r.status) << r.name;
        }
        if (r.frame == onvif_http_frame::done) {
            // `used` is the number of bytes taken from the buffer, head and body together. The
            // caller continues from there, so a wrong count would damage the next request.
            EXPECT_EQ(used, r.text.size()) << r.name;
            EXPECT_EQ(req.body, body) << r.name;
            EXPECT_EQ(req.keep_alive, r.keep_alive) << r.name;
        }
    }
    // Two pipelined requests come out one at a time.
    const std::string two = rows[0].text + rows[1].text;
    onvif_http_request req;
    size_t used = 0;
    int status = 0;
    // An ASSERT, because the next call starts at the `used` set here.
    ASSERT_EQ(onvif_http_take(two, req, used, status), onvif_http_frame::done);
    EXPECT_EQ(req.path, "/onvif/media");
    // substr makes its copy with the old `used` before the call overwrites it, so the same
    // variable can be both the start and the result.
    ASSERT_EQ(onvif_http_take(two.substr(used), req, used, status), onvif_http_frame::done);
    EXPECT_EQ(req.path, "/x");
}

TEST(OnvifLibConfig, CopyChecksTheRecord) {
    // The table has two entries but the count below is 1, so the copy has to go by the count and
    // leave the second one out.
    onvif_host_stream table[2] = {};
    table[0].profile_token = "profile_0_0";
    table[0].stream_uri = "rtsp://127.0.0.1:554/0";
    onvif_host_config c = {};
    c.manufacturer = "Morvale";
    c.service_port = 8899;
    c.service_mode = 2;
    c.stream_table = table;
    c.stream_count = 1;
    onvif_lib_config out;
    std::string why;
    ASSERT_TRUE(onvif_lib_copy_config(&c, out, why)) << why;
    EXPECT_EQ(out.streams.size(), 1u);
    EXPECT_EQ(out.streams[0].token, "profile_0_0");
    EXPECT_EQ(out.model, ""); // a missing text is empty
    // A null record is refused by the return value, without being read.
    EXPECT_FALSE(onvif_lib_copy_config(nullptr, out, why));
    // The values just outside the two valid modes, 1 and 2.
    for (int bad : {0, 3}) {
        c.service_mode = bad;
        EXPECT_FALSE(onvif_lib_copy_config(&c, out, why));
    }
    // Set back to a valid mode, so that the port is the one thing wrong in the next loop. The same
    // is done with the port before the stream counts are tried.
    c.service_mode = 1;
    // The nearest values outside the valid ports, 1 to 65535. Kept in 16 bits, 65536 would turn
    // into 0, so the check has to be made on the full int.
    for (int bad : {0, 65536}) {
        c.service_port = bad;
        EXPECT_FALSE(onvif_lib_copy_config(&c, out, why));
    }
    c.service_port = 8899;
    // The table holds two entries, so a count of 17 must be refused before the copy walks it, or
    // it would read past the end.
    for (int bad : {-1, 17}) {
        c.stream_count = bad;
        EXPECT_FALSE(onvif_lib_copy_config(&c, out, why));
    }
}
