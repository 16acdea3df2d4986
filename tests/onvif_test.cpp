/*
 * Runs ONVIF requests through the answering code in process, without a socket, and checks the
 * reply text, the saved settings and the shell commands that result. Most tests pass a request
 * string to ask(), which calls onvif_answer() and hands back the reply without its XML
 * declaration. The settings live in the globals g_sys and g_group, which the fixture fills before
 * each of its tests. The digest tests have no fixture, so they set the account and the clock state
 * themselves. Many tables run their rows in order against the same state, so a row can depend on
 * the ones above it.
 */
#include "onvif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "base64.h"
#include "box_process.h"
#include "config.h"
#include "log.h"
#include "log_capture.h"
#include "network_utils.h"
#include "rtc.h"
#include "sha1.h"
#include "shell.h"
#include "tz.h"

namespace {

// ask() puts this in front of a reply and cuts it off again. It holds the only line break the
// tests tolerate, which is why the well-formedness test can demand that the rest has none.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// base64_encode() takes the buffer size in len and leaves the text length there. Every 3 bytes
// become 4 characters, so 256 characters are ample for the short nonces used here and for a
// 20-byte digest, which becomes 28 characters.
std::string b64(const std::string& raw) {
    char out[256];
    int len = sizeof out;
    base64_encode(reinterpret_cast<const unsigned char*>(raw.data()), (int)raw.size(), out, &len);
    return std::string(out, (size_t)len);
}

// Builds the password digest of a WS-Security UsernameToken: SHA-1 over nonce, creation time and
// password joined in that order, then Base64. The nonce goes in as raw bytes, not as the Base64
// text sent in the request, so callers pass the raw value here and b64(nonce) to the check.
std::string token_digest(const std::string& nonce, const std::string& created, const std::string& password) {
    std::string text = nonce + created + password;
    unsigned char d[20];
    sha1_hash(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return b64(std::string(reinterpret_cast<char*>(d), 20));
}

// The time is always broken down as UTC, whatever the process time zone is. The zone is only
// appended as text and shifts nothing, so passing "+08:00" yields a UTC clock reading with a
// foreign label, and an empty zone yields a time with no zone at all.
std::string utc_text(time_t when, const char* zone = "Z") {
    struct tm t;
    gmtime_r(&when, &t);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    return std::string(buf) + zone;
}

// Globals rather than fixture members, since the effect callbacks in SetUp capture nothing. Tests
// that count per row set them back to zero before each request.
int g_saves = 0;
int g_stops = 0;

// The reply of one page for a request, reached on `address`:`port`.
std::string ask(onvif_table table, const std::string& request, const std::string& address = "192.168.1.168",
                int port = 80, onvif_after* after = nullptr) {
    // The reply starts out holding the declaration and onvif_answer() adds to it. Cutting
    // kDecl.size() characters at the end is right only as long as the answer leaves that start in
    // place.
    std::string reply = kDecl;
    std::string a = address;
    onvif_after r = onvif_answer(table, reply, request, a, port);
    if (after) *after = r;
    return reply.substr(kDecl.size());
}

std::string envelope(const std::string& body) {
    return "<?xml version='1.0' encoding='utf-8'?><soap-env:Envelope xmlns:soap-env=\"http://www.w3.org/2003/05/"
           "soap-envelope\"><soap-env:Body>" +
           body + "</soap-env:Body></soap-env:Envelope>";
}

// The search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// Puts the global settings into one known state before each test. Only the effects are put back
// afterwards; g_sys and g_group keep what a test wrote, so a setting that a new test changes and
// others rely on has to be assigned in SetUp as well.
class Onvif : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        onvif_effects& e = onvif_effects_get();
        // Replaces the real saving and stream stopping by counters, so a test can tell that a
        // change was saved exactly once and that a refused or unchanged value was not saved at
        // all.
        e.save_config = [] { ++g_saves; };
        e.stop_get_stream = [] { ++g_stops; };
        g_saves = g_stops = 0;
        // With the clock marked invalid, the digest check does not compare creation times. Tests
        // that need the comparison turn it on themselves.
        set_clock_valid(false);
        shell_clear_journal();
        g_sys.html_username = "admin";
        g_sys.html_password = "pw";
        g_sys.hostname = "encoder";
        // The same text that GetScopes shows when the location is empty, and that an empty
        // location scope stores. A test of that fallback therefore has to move the setting to
        // something else first.
        g_sys.onvif_location = "city/Morvale";
        g_sys.onvif_password_enable = 0;
        g_sys.onvif_virtual_address_enable = 0;
        // Both ports of each protocol start out enabled. Replies then show the first one, and a
        // test reaches the second by switching the first off. The HTTPS ports also decide which
        // request ports make service addresses begin with https.
        g_sys.http_port1 = 80;
        g_sys.http_port1_enable = 1;
        g_sys.http_port2 = 8086;
        g_sys.http_port2_enable = 1;
        g_sys.https_enable = 1;
        g_sys.https_port1 = 443;
        g_sys.https_port1_enable = 1;
        g_sys.https_port2 = 8443;
        g_sys.https_port2_enable = 1;
        g_sys.rtsp_port1 = 554;
        g_sys.rtsp_port1_enable = 1;
        g_sys.rtsp_port2 = 8554;
        g_sys.rtsp_port2_enable = 1;
        g_sys.lan[0].ip = "192.168.1.168";
        g_sys.lan[0].mac = "00:08:08:0a:1b:66";
        // Four groups of four streams make the numbers 0 to 15 used in the tokens: number = group
        // * 4 + stream, so group 1, stream 2 is QProfile6 with the path "/6". All streams start
        // disabled, and each test enables just those it wants offered.
        for (int g = 0; g < 4; ++g) {
            g_group[g].rtsp_g711_8k = 0;
            g_group[g].aenc_samplerate = 48000;
            for (int s = 0; s < 4; ++s) {
                stream_par& st = g_group[g].stream[s];
                st.venc_enable = 0;
                st.rtsp_enable = 0;
                st.rtsp_uri = "/" + std::to_string(g * 4 + s);
                st.venc_width = 1280;
                st.venc_height = 720;
                st.venc_framerate = 25;
            }
        }
        // This one overlay text is what GetOSDs shows and what SetOSD changes under the token
        // OsdToken_100.
        g_group[0].stream[0].osd[1].txt = "Channel 1";
        g_group[0].vi_cap_width = 1920;
        g_group[0].vi_cap_height = 1080;
        g_group[0].vi_cap_framerate = 30;
    }
    // The effects are global, so without this the counting callbacks would stay installed for
    // tests that run later without the fixture.
    void TearDown() override { onvif_effects_get() = onvif_default_effects(); }
};

// ---------------------------------------------------------------- dispatch

TEST_F(Onvif, DispatchOrder) {
    // Stream 0 has to be offered, or the row that asks for QProfile0 would get a NoProfile fault
    // and say nothing about which operation name won.
    g_group[0].stream[0].venc_enable = 1;
    g_group[0].stream[0].rtsp_enable = 1;
    // One request and what its reply must contain. The answers are names without brackets, because
    // a response is found as an element name while a fault code is found as element text.
    struct row {
        onvif_table table;
        std::string request;
        std::vector<std::string> answers; // response elements or fault codes, in order
        // One reply normally holds one envelope. The exception is the row with SetOSD and
        // GetUsers, where both operations answer and the reply holds two envelopes one after the
        // other.
        size_t envelopes = 1;
    } rows[] = {
        {onvif_table::device, "<tds:GetCapabilities/>", {"tds:GetCapabilitiesResponse"}},
        {onvif_table::device, "<tds:GetDeviceInformation/>", {"tds:GetDeviceInformationResponse"}},
        {onvif_table::device, "<tds:GetNetworkProtocols/>", {"tds:GetNetworkProtocolsResponse"}},
        {onvif_table::device, "<tds:GetHostname/>", {"tds:GetHostnameResponse"}},
        {onvif_table::device, "<tds:GetNetworkInterfaces/>", {"tds:GetNetworkInterfacesResponse"}},
        {onvif_table::device, "<tds:GetSystemDateAndTime/>", {"tds:GetSystemDateAndTimeResponse"}},
        {onvif_table::device, "<tds:SetSystemDateAndTime/>", {"tds:SetSystemDateAndTimeResponse"}},
        {onvif_table::device, "<tds:GetServices/>", {"tds:GetServicesResponse"}},
        {onvif_table::device, "<tds:GetScopes/>", {"tds:GetScopesResponse"}},
        {onvif_table::device, "<tds:SetScopes/>", {"tds:SetScopesResponse"}},
        {onvif_table::device, "<tds:GetDNS/>", {"tds:GetDNSResponse"}},
        {onvif_table::device, "<tds:SetHostname/>", {"tds:SetHostnameResponse"}},
        // An earlier name wins wherever it stands, also in the header.
        {onvif_table::device, "<a>GetHostname</a><tds:SetHostname/>", {"tds:GetHostnameResponse"}},
        // The device pages fall back to the media table; the media page never to the device table.
        {onvif_table::device, "<trt:GetProfiles/>", {"trt:GetProfilesResponse"}},
        {onvif_table::media, "<tds:GetCapabilities/>", {"ter:ActionNotSupported"}},
        {onvif_table::media, "<a>.../GetProfile</a><trt:GetStreamUri>QProfile0", {"trt:GetProfileResponse"}},
        {onvif_table::media,
         "<trt:GetVideoEncoderConfigurationOptions/>",
         {"trt:GetVideoEncoderConfigurationOptionsResponse"}},
        {onvif_table::media, "<trt:GetAudioEncoderConfigurations/>", {"trt:GetAudioEncoderConfigurationsResponse"}},
        {onvif_table::media, "<trt:GetAudioEncoderConfiguration/>", {"trt:GetAudioEncoderConfigurationResponse"}},
        {onvif_table::media, "<trt:GetVideoSourceConfiguration/>", {"trt:GetVideoSourceConfigurationResponse"}},
        {onvif_table::media, "<trt:GetVideoSources/>", {"trt:GetVideoSourcesResponse"}},
        {onvif_table::media, "<trt:GetOSDOptions/>", {"trt:GetOSDOptionsResponse"}},
        {onvif_table::media, "<trt:GetOSDs/>", {"trt:GetOSDsResponse"}},
        // The tail is not exclusive: both run, each its own envelope.
        {onvif_table::media, "<trt:SetOSD/><tds:GetUsers/>", {"tds:SetOSDResponse", "tds:GetUsersResponse"}, 2},
        {onvif_table::media, "<trt:GetOSDs/><trt:SetOSD/>", {"trt:GetOSDsResponse"}},
        {onvif_table::other, "<timg:GetMoveOptions/>", {"timg:GetMoveOptionsResponse"}},
        // What no table serves is a fault a client tells from success.
        {onvif_table::other, "<timg:GetImagingSettings/>", {"ter:ActionNotSupported"}},
        {onvif_table::device, "<trt:GetSnapshotUri/>", {"SOAP-ENV:Receiver", "ter:ActionNotSupported"}},
        {onvif_table::media,
         "<trt:GetProfile><trt:ProfileToken>x</trt:ProfileToken></trt:GetProfile>",
         {"SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoProfile"}},
        {onvif_table::media, "<trt:GetProfile>QProfile5</trt:GetProfile>", {"ter:NoProfile"}},
        {onvif_table::media, "<trt:GetStreamUri>QProfile77</trt:GetStreamUri>", {"ter:NoProfile"}},
        {onvif_table::media, "<trt:GetVideoEncoderConfiguration/>", {"ter:NoConfig"}},
        // Bodies that declare a DTD are refused, whatever they ask.
        {onvif_table::device, "<!DOCTYPE x [<!ENTITY e \"GetCapabilities\">]><x>&e;</x>", {"SOAP-ENV:Sender"}},
        {onvif_table::media, "<!ENTITY e SYSTEM \"file:///etc/passwd\"><trt:GetProfiles/>", {"SOAP-ENV:Sender"}},
    };
    for (const row& r : rows) {
        std::string out = ask(r.table, envelope(r.request));
        EXPECT_EQ(count_of(out, "<SOAP-ENV:Envelope "), r.envelopes) << r.request;
        size_t at = 0;
        for (const std::string& a : r.answers) {
            // Looks for the name both as an opening tag and as element text. A miss is npos, the
            // largest size_t, so min() picks whichever form was found and yields npos only when
            // both are missing. Starting from the previous hit enforces the order, for example
            // Sender before InvalidArgVal before NoProfile.
            size_t p = std::min(out.find("<" + a + ">", at), out.find(">" + a + "<", at));
            EXPECT_NE(p, std::string::npos) << r.request << " -> " << a << "\n" << out;
            if (p != std::string::npos) at = p;
        }
    }
}

TEST_F(Onvif, LogLinesWhenNoExclusiveNameMatches) {
    // SetHostname reaches the log line and GetDNS does not, although both are answered by the
    // device table. The difference is whether the request matched one of the names that end the
    // search.
    capture_log("onvif");
    ask(onvif_table::device, "<tds:SetHostname/>");
    EXPECT_EQ(count_captured("[info ] onvif: onvif_device_service"), 1u);
    // Without this the line from SetHostname would still be counted and the check for zero below
    // would fail.
    clear_captured();
    ask(onvif_table::device, "<tds:GetDNS/>");
    EXPECT_EQ(count_captured("onvif_device_service"), 0u);
    ask(onvif_table::media, "<tds:GetUsers/>");
    EXPECT_EQ(count_captured("[info ] onvif: onvif_media"), 1u);
    // The line for the third page is a debug one, while the other two are info, so it needs the
    // higher level to be captured. The level is global and is set back to 2 for the tests that
    // follow.
    set_log_level(3);
    ask(onvif_table::other, "<x/>");
    EXPECT_EQ(count_captured("[debug] onvif: onvif_other"), 1u);
    set_log_level(2);
}

// Sends every listed operation, writes each reply to its own file, and lets Python's XML parser
// judge them all in one run. Text checks in the loop catch leftovers that would still parse, such
// as an unfilled placeholder.
TEST_F(Onvif, EnvelopeAndEveryReplyIsWellFormed) {
    // Group 1, stream 2 is number 6, which the QProfile6 and QVEncoderToken6 requests below refer
    // to.
    g_group[1].stream[2].venc_enable = 1;
    g_group[1].stream[2].rtsp_enable = 1;
    // A text with all three characters that would break the XML if it were copied into a reply
    // unescaped.
    g_group[0].stream[0].osd[1].txt = "<A & B>";
    g_sys.hostname = "cam";
    // The letter picks the table and the second string is the whole request, plain text without
    // any XML, as names and tokens are found in it by text search. The last row has no usable
    // token and so yields a fault. Its suffix gives it a file name of its own; otherwise it would
    // overwrite the other GetStreamUri reply and the final count would be one short.
    const char* ops[][2] = {{"d", "GetCapabilities"},
                            {"d", "GetDeviceInformation"},
                            {"d", "GetNetworkProtocols"},
                            {"d", "GetHostname"},
                            {"d", "GetNetworkInterfaces"},
                            {"d", "GetSystemDateAndTime"},
                            {"d", "SetSystemDateAndTime"},
                            {"d", "GetServices"},
                            {"d", "GetScopes"},
                            {"d", "SetScopes"},
                            {"d", "SystemReboot"},
                            {"d", "GetDNS"},
                            {"d", "SetHostname"},
                            {"m", "GetProfiles"},
                            {"m", "GetProfile QProfile6"},
                            {"m", "GetStreamUri QProfile6"},
                            {"m", "GetAudioEncoderConfigurationOptions"},
                            {"m", "GetVideoEncoderConfigurationOptions"},
                            {"m", "GetAudioEncoderConfigurations"},
                            {"m", "GetVideoEncoderConfigurations"},
                            {"m", "GetAudioEncoderConfiguration"},
                            {"m", "GetVideoEncoderConfiguration QVEncoderToken6"},
                            {"m", "GetAudioSourceConfigurations"},
                            {"m", "GetVideoSourceConfigurations"},
                            {"m", "GetVideoSourceConfiguration"},
                            {"m", "GetVideoSources"},
                            {"m", "GetOSDOptions"},
                            {"m", "GetOSDs"},
                            {"m", "SetOSD"},
                            {"m", "GetUsers"},
                            {"o", "GetMoveOptions"},
                            {"o", "GetImagingSettings"},
                            {"m", "GetStreamUri_NoProfile"}};
    const std::string dir = make_temp_dir("onvif_replies");
    for (const auto& op : ops) {
        onvif_table t = op[0][0] == 'd'   ? onvif_table::device
                        : op[0][0] == 'm' ? onvif_table::media
                                          : onvif_table::other;
        // An IPv6 address and a port other than 80 make the replies carry the longest form of
        // address, with brackets and port.
        std::string out = ask(t, op[1], "fe80::1", 8086);
        ASSERT_FALSE(out.empty()) << op[1];
        // The file name is the operation up to the first space. Without a space find() returns
        // npos and substr() keeps the whole name. The declaration is put back, as the parser
        // should see the complete document.
        write_text_file(dir + "/" + std::string(op[1]).substr(0, std::string(op[1]).find(' ')) + ".xml", kDecl + out);
        // Templates hold no white space between elements and no unfilled placeholder.
        EXPECT_FALSE(std::regex_search(out, std::regex(">\\s+<"))) << op[1];
        EXPECT_EQ(out.find("%%"), std::string::npos) << op[1];
        EXPECT_EQ(out.find("%s"), std::string::npos) << op[1];
        EXPECT_EQ(out.find("\n"), std::string::npos) << op[1];
    }
    // A real XML reader: every reply parses and the envelope binds its 34 prefixes in order.
    std::string py = "import sys, glob, re, xml.dom.minidom as m\n"
                     "bad = []\n"
                     "for f in sorted(glob.glob(sys.argv[1] + '/*.xml')):\n"
                     "    try:\n"
                     "        d = m.parse(f)\n"
                     "    except Exception as e:\n"
                     "        bad.append(f + ': ' + str(e)); continue\n"
                     "    root = d.documentElement\n"
                     "    assert root.tagName == 'SOAP-ENV:Envelope', f\n"
                     "    names = [a for a in root.attributes.keys()]\n"
                     "    print(len(names), ' '.join(n[6:] for n in names))\n"
                     "print('BAD', bad)\n";
    write_text_file(dir + "/check.py", py);
    std::string out;
    // The script does not stop at a reply that fails to parse: it lists it and still exits with 0,
    // so the exit code alone proves little and the BAD list has to be checked too. A wrong root
    // element does end it with an error.
    ASSERT_EQ(run_client("/usr/bin/python3 " + dir + "/check.py " + dir, &out), 0) << out;
    EXPECT_NE(out.find("BAD []"), std::string::npos) << out;
    const std::string prefixes =
        "34 SOAP-ENV SOAP-ENC xsi xsd wsa wsdd chan wsa5 xmime xop wsrfbf ns3 tt wstop wsrfr ns1 ns2 ns4 ns5 tad tan "
        "tdn tds tev wsnt timg tls tmd tptz trc trp trt trv tse";
    // The script prints one line per parsed file: the number of root attributes and their names
    // without the six characters of "xmlns:". Requiring this line once per operation proves that
    // faults use the same envelope as ordinary replies. The added line break makes sure that no
    // further name follows.
    EXPECT_EQ(count_of(out, prefixes + "\n"), sizeof ops / sizeof ops[0]) << out;
    remove_tree(dir);
}

// SOAP 1.2 over HTTP: a fault of the sender's is a 400, any other a 500.
TEST_F(Onvif, FaultsCarryTheirHttpStatus) {
    g_group[0].stream[0].venc_enable = 1;
    g_group[0].stream[0].rtsp_enable = 1;
    // The status is worked out from the reply text alone. Profile 0 is offered and gives 200;
    // profile 3 is not, which is the sender's mistake and gives 400; GetNTP is an operation no
    // table serves, which gives 500.
    EXPECT_EQ(onvif_http_status(ask(onvif_table::media, envelope("<trt:GetProfiles/>"))), 200);
    EXPECT_EQ(onvif_http_status(ask(onvif_table::media, envelope("<trt:GetProfile>QProfile3</trt:GetProfile>"))), 400);
    EXPECT_EQ(onvif_http_status(ask(onvif_table::device, envelope("<tds:GetNTP/>"))), 500);
    EXPECT_EQ(onvif_http_status(ask(onvif_table::device, "<!DOCTYPE x><x/>")), 400);
}

// ---------------------------------------------------------------- request text

TEST_F(Onvif, ElementTextByLocalName) {
    // The number alone cannot tell an empty element from a missing one, since both give 0, so each
    // row also states whether the element was found.
    struct row {
        const char* text;
        const char* tag;
        bool found;
        long number;
    } rows[] = {
        {"<Hour>7</Hour>", "<Hour>", true, 7},
        {"<Hour></Hour>", "<Hour>", true, 0},
        {"<Hour/>", "<Hour>", true, 0},
        {"<tt:Hour>7</tt:Hour>", "<Hour>", true, 7}, // any prefix
        {"<ns0:Hour a=\"x>y\" >12</ns0:Hour >", "<Hour>", true, 12},
        {"<Hour> -3x</Hour>", "<Hour>", true, -3},
        {"<Hour>7", "<Hour>", false, 0}, // no end tag: no value
        {"<Hour>7</tt:Hour>", "<Hour>", false, 0},
        {"<Hours>5</Hours><Hour>6</Hour>", "<Hour>", true, 6},
        {"<tt:MyHour>5</tt:MyHour>", "<Hour>", false, 0},
        {"</Hour><Hour>8</Hour>", "<Hour>", true, 8},
        {"Hour>9</Hour>", "<Hour>", false, 0},
    };
    for (const row& r : rows) {
        // Starts as the opposite of the expected result, so a call that never writes the flag
        // fails the row.
        bool found = !r.found;
        EXPECT_EQ(get_number(r.text, 0, r.tag, &found), r.number) << r.text;
        EXPECT_EQ(found, r.found) << r.text;
    }
    // The opening tag takes 17 characters, so the first Name element starts at offset 17.
    // Searching from 20 lands inside its start tag, skips it and finds the later one. The prefix
    // in the search name is ignored, as tds:Name finds ns0:Name.
    const std::string req = "<tds:SetHostname><ns0:Name>cam</ns0:Name></tds:SetHostname><tt:Name>late</tt:Name>";
    EXPECT_EQ(get_node_string(req, 0, "tds:Name"), "cam");
    EXPECT_EQ(get_node_string(req, 20, "tds:Name"), "late"); // only elements starting at or after `from`
    // The local name must match as a whole: Hostname ends in "name" but is a different element.
    EXPECT_EQ(get_node_string("<tds:Hostname>x</tds:Hostname>", 0, "tds:Name"), "");
    bool found = true;
    EXPECT_EQ(get_node_string(req, 0, "Missing", &found), "");
    EXPECT_FALSE(found);
}

// The limit of 128 counts bytes after decoding. 124 letters and two escaped ampersands are 134
// characters in the request but only 126 bytes decoded, so they pass. 126 letters and one Chinese
// character make 126 + 3 = 129 bytes in UTF-8 and are refused. Control characters are refused
// whether they are written directly or as a character reference.
TEST_F(Onvif, TextValues) {
    struct row {
        std::string content;
        bool ok;
        std::string value;
    } rows[] = {
        {"plain text", true, "plain text"},
        {"a&amp;b &lt;c&gt; &quot;&apos;", true, "a&b <c> \"'"},
        {"&#65;&#x42;&#x4e2d;", true, "AB\xe4\xb8\xad"},
        {"", true, ""},
        {std::string(128, 'x'), true, std::string(128, 'x')},
        {std::string(129, 'x'), false, ""},
        {std::string(124, 'x') + "&amp;&amp;", true, std::string(124, 'x') + "&&"},
        {std::string(126, 'x') + "&#x4e2d;", false, ""}, // 129 bytes once decoded
        {"&nbsp;", false, ""},
        {"&amp", false, ""},
        {"&#0;", false, ""},
        {"&#xD800;", false, ""},
        {"&#x110000;", false, ""},
        {"line&#10;break", false, ""},
        {"tab\there", false, ""},
        {"new\nline", false, ""},
        {"<b>x</b>", false, ""},
    };
    for (const row& r : rows) {
        // A refused text must leave the output as it was. This lets a caller pass in a current
        // value without losing it to bad input.
        std::string out = "unchanged";
        EXPECT_EQ(onvif_text_value(r.content, 128, out), r.ok) << r.content;
        EXPECT_EQ(out, r.ok ? r.value : "unchanged") << r.content;
    }
}

// The number is read from at most two characters after the prefix and must lie in 0 to 15. That is
// why QProfile16 is refused with -1 while QProfile123 is read as 12.
TEST_F(Onvif, TokenNumbers) {
    struct row {
        const char* request;
        int n;
    } rows[] = {
        {"<ProfileToken>QProfile12</ProfileToken>", 12},
        {"QProfile0<", 0},
        {"token=\"QProfile5\"", 5},
        {"QProfile15", 15},
        {"QProfile16", -1},
        {"QProfile-1", -1},
        {"QProfile", -1},
        {"QProfileX", -1},
        {"Profile5", -1},
        {"QProfile123", 12}, // two characters at most
    };
    for (const row& r : rows) EXPECT_EQ(onvif_token_number(r.request, "QProfile"), r.n) << r.request;
    EXPECT_EQ(onvif_token_number("QVEncoderToken7<", "QVEncoderToken"), 7);
    // No usable token: the sender's fault.
    for (const char* req : {"<trt:GetProfile>QProfile16", "<trt:GetStreamUri>", "<GetVideoEncoderConfiguration>"})
        EXPECT_NE(ask(onvif_table::media, req).find(">ter:InvalidArgVal<"), std::string::npos) << req;
}

// ---------------------------------------------------------------- WS-Security

TEST(OnvifDigest, UsernameTokenCheck) {
    g_sys.html_username = "admin";
    g_sys.html_password = "pw";
    set_clock_valid(false);
    // The explicit length 6 keeps the zero byte, at which a plain C string would end. The literal
    // is split because the letters a, b and c are hex digits and would otherwise be read as part
    // of the \xff escape.
    const std::string nonce(std::string("\x01\x00\xff"
                                        "abc",
                                        6));
    const std::string created = "2024-03-01T09:05:07Z";
    const std::string good = token_digest(nonce, created, "pw");
    // The digest does not cover the user name, so the name has to be compared on its own, and with
    // regard to case. The next two checks keep the name right and spoil the creation time and then
    // the password.
    EXPECT_FALSE(onvif_digest_check("Admin", b64(nonce), created, good));
    EXPECT_FALSE(onvif_digest_check("admin", b64(nonce), "2024-03-01T09:05:08Z", good));
    EXPECT_FALSE(onvif_digest_check("admin", b64(nonce), created, token_digest(nonce, created, "x")));
    // Only the nonce that cannot be decoded prints a message. The captured output must be exactly
    // that one line, which shows that the empty nonce was refused without an attempt to decode it.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(onvif_digest_check("admin", "!!not base64!!", created, good));
    EXPECT_FALSE(onvif_digest_check("admin", "", created, good)); // empty: no decoding at all
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "base64_decode failed !!not base64!!\n");
    // The valid token comes after all the refusals with the same nonce and creation time. It
    // passes only because a refused attempt is not remembered as used.
    EXPECT_TRUE(onvif_digest_check("admin", b64(nonce), created, good));
    // With an empty user name configured, login is refused even though the name and digest match
    // the settings.
    g_sys.html_username = "";
    g_sys.html_password = "";
    EXPECT_FALSE(onvif_digest_check("", b64("other"), created, token_digest("other", created, "")));
}

// The first half checks how far the creation time may be from the box's clock and how it must be
// written. The second half checks that a nonce and creation time together are accepted once for a
// change. Both need the clock marked valid until the last check turns it off.
TEST(OnvifDigest, FreshnessAndReplay) {
    g_sys.html_username = "admin";
    g_sys.html_password = "pw";
    set_clock_valid(true);
    // Read once, so all rows share one reference. The accepted rows are 290 seconds away and the
    // refused ones 330, far enough from the limit between them that a second passing during the
    // test changes no result.
    const time_t now = time(nullptr);
    // The first 19 characters of utc_text() are the date and time down to the seconds. Rows cut
    // there to add a fraction: digits after the point are accepted, while a point with no digits
    // is not.
    struct row {
        std::string created;
        bool ok;
    } rows[] = {
        {utc_text(now), true},
        {utc_text(now - 290, "+00:00"), true},
        {utc_text(now + 290), true},
        {utc_text(now).substr(0, 19) + ".123456Z", true},
        {utc_text(now - 330), false},
        {utc_text(now + 330), false},
        {utc_text(now, "+08:00"), false},
        {utc_text(now, ""), false},
        {utc_text(now).substr(0, 19) + ".Z", false},
        {"yesterday", false},
    };
    int i = 0;
    for (const row& r : rows) {
        // A new nonce for every row, so that a refusal can only come from the creation time and
        // never from an earlier row's token. The digest is made over the row's own text and is
        // therefore right even where the time is refused.
        const std::string nonce = "fresh-nonce-" + std::to_string(i++);
        EXPECT_EQ(onvif_digest_check("admin", b64(nonce), r.created, token_digest(nonce, r.created, "pw")), r.ok)
            << r.created;
    }
    // A nonce passes once; its Base64 text spelled differently is the same nonce.
    const std::string created = utc_text(now);
    const std::string digest = token_digest("replayed", created, "pw");
    EXPECT_TRUE(onvif_digest_check("admin", b64("replayed"), created, digest));
    EXPECT_FALSE(onvif_digest_check("admin", b64("replayed"), created, digest));
    std::string spaced = b64("replayed");
    // A line break inside Base64 text does not alter the decoded bytes, and the digest is made
    // over those, so it still fits. Only the memory of used nonces can refuse this request.
    spaced.insert(4, "\n");
    EXPECT_FALSE(onvif_digest_check("admin", spaced, created, digest));
    // A session's nonce signed again with a new creation time is a new token.
    const std::string later = utc_text(now + 1);
    // One second later is a different creation time and stays well within the allowed distance, so
    // the same nonce passes once more and then counts as used again.
    EXPECT_TRUE(onvif_digest_check("admin", b64("replayed"), later, token_digest("replayed", later, "pw")));
    EXPECT_FALSE(onvif_digest_check("admin", b64("replayed"), later, token_digest("replayed", later, "pw")));
    // A request that only reads may repeat a token; one never seen is
    // remembered all the same, so it cannot then sign a change.
    EXPECT_TRUE(onvif_digest_check("admin", b64("replayed"), later, token_digest("replayed", later, "pw"), true));
    // A creation time not used before, so the first sight of this token is by a reading request.
    // The call without the last argument then stands for a change and must find the token already
    // used.
    const std::string read_first = utc_text(now + 2);
    const std::string read_digest = token_digest("replayed", read_first, "pw");
    EXPECT_TRUE(onvif_digest_check("admin", b64("replayed"), read_first, read_digest, true));
    EXPECT_FALSE(onvif_digest_check("admin", b64("replayed"), read_first, read_digest));
    // A refused token does not use up its nonce.
    EXPECT_FALSE(onvif_digest_check("admin", b64("kept"), created, token_digest("kept", created, "x")));
    EXPECT_TRUE(onvif_digest_check("admin", b64("kept"), created, token_digest("kept", created, "pw")));

    // Without a trusted clock the creation time is not compared.
    set_clock_valid(false);
    // More than twenty years old, which would be refused with a valid clock.
    EXPECT_TRUE(onvif_digest_check("admin", b64("old"), "2001-01-01T00:00:00Z",
                                   token_digest("old", "2001-01-01T00:00:00Z", "pw")));
}

TEST(OnvifDigest, TokenByLocalName) {
    g_sys.html_username = "admin";
    // The ampersand shows that the digest is made over the plain password from the settings, not
    // over an escaped form of it.
    g_sys.html_password = "p&w";
    set_clock_valid(false);
    const std::string created = "2024-03-01T09:05:07+00:00";
    // Builds a token with the given prefix, which includes its colon or is empty. The digest
    // always uses the right password, so only the user name or the surrounding XML can make a row
    // fail. The name is inserted as it stands, which lets a row pass one written with a character
    // reference.
    auto token = [&](const std::string& p, const std::string& nonce, const std::string& user = "admin") {
        return "<" + p + "UsernameToken><" + p + "Username>" + user + "</" + p + "Username><" + p +
               "Password Type=\"...#PasswordDigest\">" + token_digest(nonce, created, "p&w") + "</" + p + "Password><" +
               p + "Nonce EncodingType=\"...#Base64Binary\">" + b64(nonce) + "</" + p + "Nonce><wsu:Created>" +
               created + "</wsu:Created></" + p + "UsernameToken>";
    };
    // A Timestamp's Created before the token is not the token's.
    const std::string stamp = "<wsu:Timestamp><wsu:Created>2030-01-01T00:00:00Z</wsu:Created></wsu:Timestamp>";
    struct row {
        std::string request;
        bool ok;
    } rows[] = {
        {"<s:Header><wsse:Security>" + token("wsse:", "n1") + "</wsse:Security></s:Header>", true},
        {"<o:Security>" + stamp + token("o:", "n2") + "</o:Security>", true},
        {token("", "n3"), true},
        {token("wsse:", "n4", "adm&#105;n"), true}, // entities in the user name
        {token("wsse:", "n5", "root"), false},
        {"<!DOCTYPE x>" + token("wsse:", "n6"), false},
        {"<UsernameToken><Username>admin</Username></UsernameToken>", false},
    };
    // Every row has a nonce of its own, as an accepted one is remembered across calls.
    for (const row& r : rows) EXPECT_EQ(onvif_request_login(r.request), r.ok) << r.request;
    // The same token twice: a read passes again, a change does not.
    const std::string signed_read = "<s:Header>" + token("wsse:", "n7") + "</s:Header><tds:GetHostname/>";
    EXPECT_TRUE(onvif_request_login(signed_read));
    EXPECT_TRUE(onvif_request_login(signed_read));
    const std::string signed_set = "<s:Header>" + token("wsse:", "n8") + "</s:Header><tds:SetHostname/>";
    EXPECT_TRUE(onvif_request_login(signed_set));
    EXPECT_FALSE(onvif_request_login(signed_set));
}

TEST_F(Onvif, LoginDecidedByTheOperation) {
    // With the password setting on, an operation needs a login unless it is GetSystemDateAndTime,
    // which a client has to ask before it can put a fitting creation time in a token. With the
    // setting off, only operations that change something or reboot need one. What counts is what
    // the table would run, not which names the request contains.
    struct row {
        onvif_table table;
        const char* request;
        bool with_password_setting;
        bool without;
    } rows[] = {
        {onvif_table::device, "<tds:GetCapabilities/>", true, false},
        {onvif_table::device, "<tds:GetSystemDateAndTime/>", false, false},
        {onvif_table::device, "<tds:SetSystemDateAndTime/>", true, true},
        {onvif_table::device, "<tds:SetScopes/>", true, true},
        {onvif_table::device, "<tds:SystemReboot/>", true, true},
        {onvif_table::device, "<tds:SetHostname/>", true, true},
        {onvif_table::device, "<tds:GetDNS/><tds:SetHostname/>", true, false}, // GetDNS runs, nothing is set
        {onvif_table::device, "<trt:SetOSD/>", true, true},                    // through the media fallback
        {onvif_table::device, "<trt:GetProfiles/>", true, false},
        {onvif_table::media, "<trt:SetOSD/>", true, true},
        {onvif_table::media, "<tds:GetUsers/>", true, false},
        {onvif_table::media, "<tds:SetHostname/>", true, false}, // the media page runs nothing for it
        {onvif_table::other, "<timg:GetMoveOptions/>", true, false},
        {onvif_table::device, "<!DOCTYPE x><tds:SetHostname/>", true, false},
        {onvif_table::device, "", true, false},
    };
    for (const row& r : rows) {
        // Each row is judged under both values of the setting, and nothing is executed, so the
        // order of rows does not matter here.
        g_sys.onvif_password_enable = 1;
        EXPECT_EQ(onvif_needs_login(r.table, r.request), r.with_password_setting) << r.request;
        g_sys.onvif_password_enable = 0;
        EXPECT_EQ(onvif_needs_login(r.table, r.request), r.without) << r.request;
    }
}

// ---------------------------------------------------------------- device operations

TEST_F(Onvif, ServiceAddressesFollowTheRequest) {
    // The address a client used comes back as the base of every service address. An IPv4 address
    // in IPv6 form loses its prefix, a real IPv6 address gets brackets, and 80 for http or 443 for
    // https is left out. Ports 443 and 8443 give https because SetUp has them as the HTTPS ports.
    struct row {
        std::string address;
        int port;
        std::string base;
    } rows[] = {
        {"::ffff:192.168.1.168", 80, "http://192.168.1.168"},
        {"192.168.1.168", 8086, "http://192.168.1.168:8086"},
        {"fe80::1", 80, "http://[fe80::1]"},
        {"192.168.1.168", 443, "https://192.168.1.168"},
        {"192.168.1.168", 8443, "https://192.168.1.168:8443"},
    };
    for (const row& r : rows) {
        std::string caps = ask(onvif_table::device, "GetCapabilities", r.address, r.port);
        for (const char* path : {"/onvif/services", "/onvif/Media", "/onvif/DeviceIO"})
            EXPECT_NE(caps.find("<tt:XAddr>" + r.base + path + "</tt:XAddr>"), std::string::npos) << r.base << path;
        std::string services = ask(onvif_table::device, "GetServices", r.address, r.port);
        EXPECT_EQ(count_of(services, "<tds:XAddr>" + r.base + "/onvif/"), 3u) << r.base;
    }
    // Interfaces show the address itself, without brackets or port.
    std::string nics = ask(onvif_table::device, "GetNetworkInterfaces", "::ffff:10.0.0.5", 8086);
    EXPECT_NE(nics.find("<tt:HwAddress>00:08:08:0a:1b:66</tt:HwAddress>"), std::string::npos);
    EXPECT_NE(nics.find("<tt:Address>10.0.0.5</tt:Address>"), std::string::npos);
}

TEST_F(Onvif, NetworkProtocolsShowTheFirstEnabledPorts) {
    // The defaults: the first HTTP and the first RTSP port.
    std::string out = ask(onvif_table::device, "GetNetworkProtocols");
    // Compares everything from the body to the end, so an additional protocol would fail the test.
    // HTTPS is enabled in SetUp and is still not listed.
    EXPECT_EQ(out.substr(out.find("<SOAP-ENV:Body>")),
              "<SOAP-ENV:Body><tds:GetNetworkProtocolsResponse><tds:NetworkProtocols><tt:Name>HTTP</tt:Name>"
              "<tt:Enabled>true</tt:Enabled><tt:Port>80</tt:Port></tds:NetworkProtocols><tds:NetworkProtocols>"
              "<tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>554</tt:Port></tds:NetworkProtocols>"
              "</tds:GetNetworkProtocolsResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    // With the first ports off, the second ones must take their place: 8086 for HTTP and 8554 for
    // RTSP.
    g_sys.http_port1_enable = 0;
    g_sys.rtsp_port1_enable = 0;
    out = ask(onvif_table::device, "GetNetworkProtocols");
    EXPECT_NE(out.find("<tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>8086</tt:Port>"),
              std::string::npos);
    EXPECT_NE(out.find("<tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>8554</tt:Port>"),
              std::string::npos);
}

TEST_F(Onvif, DeviceInformationSerialNumber) {
    g_sys.lan[0].mac = "00:08:08:0a:1b:66";
    generate_onvif_address_pool();
    struct row {
        int virtual_on;
        const char* address;
        const char* serial;
    } rows[] = {
        {0, "192.168.1.170", "0008080a1b66"},
        {1, "::ffff:192.168.1.170", "0008080A1B68"}, // group 2's virtual MAC
        {1, "192.168.1.9", "0008080a1b66"},          // no group's address: the port's MAC
    };
    for (const row& r : rows) {
        g_sys.onvif_virtual_address_enable = (uint32_t)r.virtual_on;
        std::string out = ask(onvif_table::device, "GetDeviceInformation", r.address);
        EXPECT_NE(out.find("<tds:FirmwareVersion>2.22</tds:FirmwareVersion><tds:SerialNumber>" + std::string(r.serial) +
                           "</tds:SerialNumber>"),
                  std::string::npos)
            << out;
    }
}

TEST_F(Onvif, TextsInRepliesAreEscaped) {
    // Each text holds characters with a meaning in XML. The checks cover every place where a
    // setting is copied into a reply: host name, scopes, overlay text and stream path.
    g_sys.hostname = "a<b>&c";
    g_sys.onvif_location = "x\"&y";
    g_group[0].stream[0].osd[1].txt = "<A & B>";
    EXPECT_NE(ask(onvif_table::device, "GetHostname").find("<tt:Name>a&lt;b&gt;&amp;c</tt:Name>"), std::string::npos);
    std::string scopes = ask(onvif_table::device, "GetScopes");
    EXPECT_NE(scopes.find("onvif://www.onvif.org/name/a&lt;b&gt;&amp;c<"), std::string::npos) << scopes;
    EXPECT_NE(scopes.find("onvif://www.onvif.org/location/x&quot;&amp;y<"), std::string::npos) << scopes;
    EXPECT_NE(ask(onvif_table::media, "GetOSDs").find("<tt:PlainText>&lt;A &amp; B&gt;</tt:PlainText>"),
              std::string::npos);
    // An empty location is not shown as empty; the default takes its place.
    g_sys.onvif_location = "";
    EXPECT_NE(ask(onvif_table::device, "GetScopes").find("/location/city/Morvale<"), std::string::npos);
    // Only RTSP is switched on. The encoder stays off from SetUp, and the stream address is given
    // all the same, unlike in the profile list, which wants both.
    g_group[0].stream[0].rtsp_enable = 1;
    g_group[0].stream[0].rtsp_uri = "/live?a=1&b=2";
    EXPECT_NE(ask(onvif_table::media, "GetStreamUri QProfile0")
                  .find("<tt:Uri>rtsp://192.168.1.168/live?a=1&amp;b=2</tt:Uri>"),
              std::string::npos);
}

TEST_F(Onvif, SystemDateAndTime) {
    // Fixes the process time zone so that the result does not depend on the machine. tzset() makes
    // the C library take up the changed variable, and the same pair of steps at the end removes it
    // again.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string out = ask(onvif_table::device, "GetSystemDateAndTime");
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    std::smatch m;
    // An ASSERT, because the lines below use the six captured groups and there are none without a
    // match.
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("<tt:UTCDateTime><tt:Time><tt:Hour>(\\d+)</tt:Hour><tt:Minute>"
                                             "(\\d+)</tt:Minute><tt:Second>(\\d+)</tt:Second></tt:Time>"
                                             "<tt:Date><tt:Year>(\\d+)</tt:Year><tt:Month>(\\d+)</tt:Month>"
                                             "<tt:Day>(\\d+)</tt:Day>")))
        << out;
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(m[i].str() == "0" || m[i].str()[0] != '0') << m[i]; // no leading zeros
    // The clock is read after the reply was made, so only year and month are compared; the seconds
    // may already differ. tm_year counts from 1900 and tm_mon from 0.
    EXPECT_EQ(std::stoi(m[4]), t.tm_year + 1900);
    EXPECT_EQ(std::stoi(m[5]), t.tm_mon + 1);
    EXPECT_NE(out.find("<tt:TZ>" + format_onvif_tz_text(get_sys_time_zone_minutes()) + "</tt:TZ>"), std::string::npos);
    EXPECT_NE(out.find("<tt:LocalDateTime><tt:Time><tt:Hour>"), std::string::npos);

    // The command run, or "fault" when the reply is the fault of a time
    // that was not set.
    auto set = [](const std::string& body) {
        // The journal then holds commands of this one request only, and an empty journal proves
        // that it ran nothing.
        shell_clear_journal();
        std::string reply =
            ask(onvif_table::device, "<tds:SetSystemDateAndTime>" + body + "</tds:SetSystemDateAndTime>");
        std::vector<std::string> j = shell_journal();
        if (reply.find("<SOAP-ENV:Value>ter:InvalidDateTime</SOAP-ENV:Value>") != std::string::npos) {
            EXPECT_TRUE(j.empty());
            EXPECT_EQ(reply.find("SetSystemDateAndTimeResponse"), std::string::npos);
            return std::string("fault");
        }
        EXPECT_NE(reply.find("<tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse>"),
                  std::string::npos);
        // An empty result means a normal reply without a command, which keeps a request with
        // nothing to set apart from the "fault" of a refused time.
        return j.empty() ? std::string() : j.back();
    };
    // Values are passed as text so that rows can send numbers out of range. The prefix is a
    // parameter because clients bind the schema under different names or none.
    auto utc = [](const char* y, const char* mo, const char* d, const char* h, const char* mi, const char* s,
                  const char* p = "tt:") {
        std::string P = p;
        return "<tds:UTCDateTime><" + P + "Time><" + P + "Hour>" + h + "</" + P + "Hour><" + P + "Minute>" + mi + "</" +
               P + "Minute><" + P + "Second>" + s + "</" + P + "Second></" + P + "Time><" + P + "Date><" + P + "Year>" +
               y + "</" + P + "Year><" + P + "Month>" + mo + "</" + P + "Month><" + P + "Day>" + d + "</" + P +
               "Day></" + P + "Date></tds:UTCDateTime>";
    };
    // The time zone in here is eight hours from UTC on purpose. The expected command still has the
    // hour of the UTC fields, 3 becoming 03, so the zone must not shift the time that is set.
    const std::string manual = "<tds:DateTimeType>Manual</tds:DateTimeType><tds:DaylightSavings>false"
                               "</tds:DaylightSavings><tds:TimeZone><tt:TZ>CST-8</tt:TZ></tds:TimeZone>";
    set_clock_valid(false);
    EXPECT_EQ(set(manual + utc("2018", "1", "2", "3", "4", "5")), "date -u -s 2018.01.02-03:04:05");
    // Setting the time by request also marks the clock valid, after it was marked invalid above.
    // From then on creation times of tokens are compared.
    EXPECT_TRUE(clock_is_valid());
    EXPECT_EQ(set(manual + utc("2018", "1", "2", "3", "4", "5", "")), "date -u -s 2018.01.02-03:04:05");
    EXPECT_EQ(set("<DateTimeType>Manual</DateTimeType>" + utc("2031", "12", "31", "23", "59", "59", "ns1:")),
              "date -u -s 2031.12.31-23:59:59");
    // With NTP as the type the given time is ignored: no command runs, and the reply is still a
    // normal one.
    EXPECT_EQ(set("<tds:DateTimeType>NTP</tds:DateTimeType>" + utc("2018", "1", "2", "3", "4", "5")), "");
    // The year 2018 is accepted above and 2017 is refused, so the limit is on the year itself. The
    // rows below exceed the month and the hour.
    EXPECT_EQ(set(manual + utc("2017", "1", "2", "3", "4", "5")), "fault");
    EXPECT_EQ(set(manual + utc("2018", "13", "2", "3", "4", "5")), "fault");
    EXPECT_EQ(set(manual + utc("2018", "1", "2", "24", "4", "5")), "fault");
    // 2023 is no leap year. The day is within 1 to 31 and is refused only by a check against the
    // length of that month.
    EXPECT_EQ(set(manual + utc("2023", "2", "29", "3", "4", "5")), "fault");         // no such day
    EXPECT_EQ(set(manual + "<tt:Hour>3</tt:Hour><tt:Year>2018</tt:Year>"), "fault"); // fields missing
    EXPECT_EQ(set(""), "");
    unsetenv("TZ");
    tzset();
}

// The host name carries over from row to row, starting with "encoder": the first row changes it to
// cam1, and the second asks for cam1 again and must not save. Names that are refused leave the old
// one in place, but the reply is a success each time. An empty element is a valid change to an
// empty name.
TEST_F(Onvif, SetHostnameSavesOnlyAChange) {
    struct row {
        std::string body;
        std::string hostname;
        int saves;
    } rows[] = {
        {"<ns0:SetHostname><ns0:Name>cam1</ns0:Name></ns0:SetHostname>", "cam1", 1},
        {"<tds:SetHostname><tds:Name>cam1</tds:Name></tds:SetHostname>", "cam1", 0}, // unchanged: no save
        {"<SetHostname><Name>cam-2.lan</Name></SetHostname>", "cam-2.lan", 1},
        {"<tds:SetHostname><tds:Name>bad name</tds:Name></tds:SetHostname>", "cam-2.lan", 0},
        {"<tds:SetHostname><tds:Name>x;reboot</tds:Name></tds:SetHostname>", "cam-2.lan", 0},
        {"<tds:SetHostname><tds:Name>-x</tds:Name></tds:SetHostname>", "cam-2.lan", 0},
        {"<tds:SetHostname><tds:Name>cam3</tds:SetHostname>", "cam-2.lan", 0}, // no end tag
        {"<tds:SetHostname><tds:FromDHCP>true</tds:FromDHCP></tds:SetHostname>", "cam-2.lan", 0},
        {"<tds:SetHostname><tds:Name></tds:Name></tds:SetHostname>", "", 1},
    };
    for (const row& r : rows) {
        g_saves = 0;
        std::string out = ask(onvif_table::device, envelope(r.body));
        EXPECT_NE(out.find("<tds:SetHostnameResponse></tds:SetHostnameResponse>"), std::string::npos) << r.body;
        EXPECT_EQ(g_sys.hostname.get(), r.hostname) << r.body;
        EXPECT_EQ(g_saves, r.saves) << r.body;
    }
}

TEST_F(Onvif, SetScopesSavesOnce) {
    // One request with two scopes, a name with spaces around it and an empty location. The spaces
    // are dropped, and the empty location is stored as the default text.
    const std::string both = "<tds:SetScopes><tds:Scopes> odm:name:cam1 </tds:Scopes>"
                             "<tds:Scopes>odm:location:</tds:Scopes></tds:SetScopes>";
    // Differs from the default, so that falling back to it is a real change. Name and location
    // then both change, and still there is one save for the whole request.
    g_sys.onvif_location = "room 5";
    ask(onvif_table::device, both);
    EXPECT_EQ(g_sys.hostname.get(), "cam1");
    EXPECT_EQ(g_sys.onvif_location.get(), "city/Morvale");
    EXPECT_EQ(g_saves, 1);
    // Sending the same scopes again changes nothing, and the count must stay at 1.
    ask(onvif_table::device, both);
    EXPECT_EQ(g_saves, 1);

    // State carries over here too, from cam1 and the default location. Of two location scopes in
    // one request the last one stands, with a single save. Refused values leave the setting alone
    // while the reply stays a success. An empty name is stored as empty, unlike an empty location.
    struct row {
        std::string scopes;
        std::string hostname;
        std::string location;
        int saves;
    } rows[] = {
        {"<Scopes>onvif://www.onvif.org/name/other</Scopes>", "cam1", "city/Morvale", 0},
        {"<ns0:Scopes>odm:location:Hall &amp; 2</ns0:Scopes><ns0:Scopes>odm:location:Hall 3</ns0:Scopes>", "cam1",
         "Hall 3", 1},
        {"<Scopes>odm:location:" + std::string(129, 'x') + "</Scopes>", "cam1", "Hall 3", 0},
        {"<Scopes>odm:location:a&#10;b</Scopes>", "cam1", "Hall 3", 0},
        {"<Scopes>odm:name:bad name</Scopes>", "cam1", "Hall 3", 0},
        {"<Scopes>odm:name:cam9", "cam1", "Hall 3", 0}, // no end tag
        {"<Scopes>odm:name:</Scopes>", "", "Hall 3", 1},
    };
    for (const row& r : rows) {
        g_saves = 0;
        std::string out = ask(onvif_table::device, "<tds:SetScopes>" + r.scopes + "</tds:SetScopes>");
        EXPECT_NE(out.find("<tds:SetScopesResponse></tds:SetScopesResponse>"), std::string::npos);
        EXPECT_EQ(g_sys.hostname.get(), r.hostname) << r.scopes;
        EXPECT_EQ(g_sys.onvif_location.get(), r.location) << r.scopes;
        EXPECT_EQ(g_saves, r.saves) << r.scopes;
    }
}

TEST_F(Onvif, SystemRebootAsksForTheRebootAfterTheReply) {
    // The reply only announces the reboot; the wish for it is handed back to the caller through
    // the return value, so that the reply can be sent first.
    onvif_after after = onvif_after::nothing;
    std::string out = ask(onvif_table::device, "<tds:SystemReboot/>", "192.168.1.168", 80, &after);
    EXPECT_NE(out.find("<tds:Message>Rebooting in 10 seconds</tds:Message>"), std::string::npos);
    EXPECT_EQ(after, onvif_after::reboot);
    // The variable still holds the reboot from the first call, so the check below proves that an
    // ordinary request reports that nothing is to follow.
    ask(onvif_table::device, "<tds:GetDNS/>", "192.168.1.168", 80, &after);
    EXPECT_EQ(after, onvif_after::nothing);
}

// ---------------------------------------------------------------- media operations

TEST_F(Onvif, OfferedProfiles) {
    // Offered profiles need both the encoder and RTSP on. Group 0, stream 0 is number 0, and group
    // 2, stream 0 is 2 * 4 + 0 = 8. The two streams with only one of the switches on must not
    // appear.
    g_group[0].stream[0].venc_enable = 1;
    g_group[0].stream[0].rtsp_enable = 1;
    g_group[2].stream[0].venc_enable = 1;
    // Any value other than zero counts as on, not just 1.
    g_group[2].stream[0].rtsp_enable = 2;
    g_group[1].stream[1].venc_enable = 1; // RTSP off: not offered
    g_group[3].stream[1].rtsp_enable = 1; // encoder off: not offered
    std::string out = ask(onvif_table::media, "<trt:GetProfiles/>");
    std::regex token("<trt:Profiles fixed=\"true\" token=\"QProfile(\\d+)\"><tt:Name>Stream(\\d+)</tt:Name>");
    std::vector<std::string> seen;
    for (std::sregex_iterator it(out.begin(), out.end(), token), end; it != end; ++it) {
        EXPECT_EQ((*it)[1], (*it)[2]);
        seen.push_back((*it)[1]);
    }
    // The list is in rising order of number and holds nothing else.
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "8"}));
    EXPECT_EQ(count_of(out, "<tt:VideoEncoderConfiguration token=\"QVEncoderToken0\">"), 1u);
    EXPECT_EQ(count_of(out, "<tt:VideoEncoderConfiguration token=\"QVEncoderToken8\">"), 1u);
    EXPECT_EQ(count_of(ask(onvif_table::media, "GetVideoEncoderConfigurations"), "<trt:Configurations token="), 2u);

    // This was the missing switch for group 1, stream 1, which is number 1 * 4 + 1 = 5. The size
    // and frame rate checked below are those SetUp gave to every stream.
    g_group[1].stream[1].rtsp_enable = 1;
    out = ask(onvif_table::media, "<trt:GetProfile><trt:ProfileToken>QProfile5</trt:ProfileToken></trt:GetProfile>");
    EXPECT_NE(out.find("<trt:GetProfileResponse><trt:Profile fixed=\"true\" token=\"QProfile5\"><tt:Name>Stream5"),
              std::string::npos);
    EXPECT_NE(out.find("token=\"QVEncoderToken5\"><tt:Name>VideoEncoderConfig5</tt:Name>"), std::string::npos);
    EXPECT_NE(out.find("<tt:Bounds height=\"720\" width=\"1280\" y=\"0\" x=\"0\"></tt:Bounds>"), std::string::npos);
    EXPECT_NE(out.find("<tt:FrameRateLimit>25</tt:FrameRateLimit>"), std::string::npos);
    // A profile that is not offered does not exist.
    out = ask(onvif_table::media, "<trt:GetProfile>QProfile6</trt:GetProfile>");
    EXPECT_NE(out.find(">ter:NoProfile<"), std::string::npos) << out;

    // Encoder configurations answer by token whether the stream is enabled or not.
    g_group[3].stream[3].venc_width = 640;
    out = ask(onvif_table::media, "<trt:GetVideoEncoderConfiguration>QVEncoderToken15<");
    EXPECT_NE(out.find("<trt:Configuration token=\"QVEncoderToken15\"><tt:Name>VideoEncoderConfig15</tt:Name>"),
              std::string::npos);
    EXPECT_NE(out.find("<tt:Width>640</tt:Width>"), std::string::npos);
}

TEST_F(Onvif, ProfileAudioRate) {
    g_group[1].stream[0].venc_enable = 1;
    g_group[1].stream[0].rtsp_enable = 1;
    // The bit rate is eight times the sample rate: 48000 * 8 = 384000. A sample rate of 0 is shown
    // as 8000, and the 8k setting gives 8000 whatever the encoder's rate is, so 8000 * 8 = 64000
    // in both cases.
    struct row {
        uint32_t g711_8k, samplerate, rate, bitrate;
    } rows[] = {{0, 48000, 48000, 384000}, {0, 0, 8000, 64000}, {1, 48000, 8000, 64000}, {0, 16000, 16000, 128000}};
    for (const row& r : rows) {
        g_group[1].rtsp_g711_8k = r.g711_8k;
        g_group[1].aenc_samplerate = r.samplerate;
        std::string out = ask(onvif_table::media, "GetProfiles");
        EXPECT_NE(out.find("<tt:Bitrate>" + std::to_string(r.bitrate) + "</tt:Bitrate><tt:SampleRate>" +
                           std::to_string(r.rate) + "</tt:SampleRate>"),
                  std::string::npos)
            << r.samplerate;
    }
    // The separate audio configuration replies stay 64 and 8.
    EXPECT_NE(ask(onvif_table::media, "GetAudioEncoderConfiguration")
                  .find("<tt:Bitrate>64</tt:Bitrate><tt:SampleRate>8</tt:SampleRate>"),
              std::string::npos);
}

TEST_F(Onvif, StreamUri) {
    // The two streams have the same place, 2, in different groups and distinct paths, so the path
    // in a reply tells which group was used.
    g_group[1].stream[2].rtsp_enable = 1;
    g_group[1].stream[2].rtsp_uri = "/live6";
    g_group[3].stream[2].rtsp_enable = 1;
    g_group[3].stream[2].rtsp_uri = "/g3s2";
    generate_onvif_address_pool();
    // The token stays QProfile6 in every row, which is group 1, stream 2. With virtual addresses
    // on, the address picks the group and the token only the stream within it: at .171 that is
    // group 3, stream 2, hence /g3s2.
    const std::string req = "<trt:GetStreamUri><trt:StreamSetup/><trt:ProfileToken>QProfile6</trt:ProfileToken>";
    struct row {
        int virtual_on;
        int port1_on;
        const char* address;
        const char* uri;
    } rows[] = {
        {0, 1, "192.168.1.168", "rtsp://192.168.1.168/live6"},
        {0, 1, "::ffff:192.168.1.168", "rtsp://192.168.1.168/live6"},
        {0, 1, "fe80::2", "rtsp://[fe80::2]/live6"},
        {0, 0, "192.168.1.168", "rtsp://192.168.1.168:8554/live6"}, // only the second port is on
        {1, 1, "192.168.1.171", "rtsp://192.168.1.171/g3s2"},       // group 3's virtual address
        {1, 1, "192.168.1.169", "rtsp://192.168.1.169/live6"},      // group 1's
        {1, 1, "10.9.9.9", ""},                                     // no group's address: group 0, RTSP off
    };
    for (const row& r : rows) {
        g_sys.onvif_virtual_address_enable = (uint32_t)r.virtual_on;
        g_sys.rtsp_port1_enable = (uint32_t)r.port1_on;
        std::string out = ask(onvif_table::media, req, r.address);
        // RTSP port 554 is left out of the address, any other is written. For a stream whose RTSP
        // is off the reply is no fault but has an empty address.
        EXPECT_NE(out.find(std::string("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>") + r.uri +
                           "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                           "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"),
                  std::string::npos)
            << r.address << "\n"
            << out;
    }
    // A first port other than 554 must be written out. Virtual addresses have to go off again,
    // since the last row left them on and the group would otherwise follow from the address.
    g_sys.rtsp_port1 = 10554;
    g_sys.rtsp_port1_enable = 1;
    g_sys.onvif_virtual_address_enable = 0;
    EXPECT_NE(ask(onvif_table::media, req).find("<tt:Uri>rtsp://192.168.1.168:10554/live6</tt:Uri>"),
              std::string::npos);
}

TEST_F(Onvif, SetOsdRestartsOnceOnChange) {
    // Every request gets the same success reply, also when the text is refused. Whether it was
    // taken shows only in the stored text and the two counters.
    auto set = [](const std::string& inner) {
        std::string out = ask(onvif_table::media, envelope("<trt:SetOSD><trt:OSD token=\"OsdToken_100\">" + inner +
                                                           "</trt:OSD></trt:SetOSD>"));
        EXPECT_NE(out.find("<SOAP-ENV:Body><tds:SetOSDResponse></tds:SetOSDResponse></SOAP-ENV:Body>"),
                  std::string::npos);
    };
    // The stored text carries over from row to row, beginning with the one from SetUp. The third
    // row repeats the second with another prefix and so counts as no change. A line break, a text
    // of 129 bytes and a missing end tag are refused, while an empty text is a valid change.
    struct row {
        std::string inner;
        std::string text;
        int changes;
    } rows[] = {
        {"<tt:TextString><tt:PlainText>Channel 1</tt:PlainText></tt:TextString>", "Channel 1", 0},
        {"<tt:TextString><tt:PlainText>Hall &amp; 2</tt:PlainText></tt:TextString>", "Hall & 2", 1},
        {"<ns1:TextString><ns1:PlainText>Hall &amp; 2</ns1:PlainText></ns1:TextString>", "Hall & 2", 0},
        {"<PlainText>Line&#10;2</PlainText>", "Hall & 2", 0},
        {"<PlainText>" + std::string(129, 'x') + "</PlainText>", "Hall & 2", 0},
        {"<tt:PlainText>Open", "Hall & 2", 0},
        {"<tt:PlainText></tt:PlainText>", "", 1},
    };
    for (const row& r : rows) {
        g_saves = g_stops = 0;
        set(r.inner);
        EXPECT_EQ(g_group[0].stream[0].osd[1].txt.get(), r.text) << r.inner;
        EXPECT_EQ(g_saves, r.changes) << r.inner;
        // A new text needs both effects, the save and the stop of the streams, once each.
        EXPECT_EQ(g_stops, r.changes) << r.inner;
    }
    // Other overlay tokens are not touched.
    g_saves = g_stops = 0;
    // The last row left the text empty, so an "x" appearing there would show that the wrong token
    // was accepted.
    ask(onvif_table::media, "<trt:SetOSD token=\"OsdToken_101\"><tt:PlainText>x</tt:PlainText></trt:SetOSD>");
    EXPECT_EQ(g_group[0].stream[0].osd[1].txt.get(), "");
    EXPECT_EQ(g_saves + g_stops, 0);
}

TEST_F(Onvif, VideoSourcesFromGroupZero) {
    // Size and rate all differ from those in SetUp, so the replies cannot pass with values that
    // were fixed or left over.
    g_group[0].vi_cap_width = 1280;
    g_group[0].vi_cap_height = 720;
    g_group[0].vi_cap_framerate = 50;
    EXPECT_NE(ask(onvif_table::media, "GetVideoSourceConfigurations")
                  .find("<tt:Bounds x=\"0\" y=\"0\" width=\"1280\" height=\"720\"/>"),
              std::string::npos);
    std::string out = ask(onvif_table::media, "GetVideoSources");
    EXPECT_NE(out.find("<tt:Framerate>50</tt:Framerate><tt:Resolution><tt:Width>1280</tt:Width><tt:Height>720"),
              std::string::npos);
    // The user shown is not the account from the settings, which SetUp names "admin". The search
    // text also ties the end of the header directly to the body.
    EXPECT_NE(ask(onvif_table::media, "GetUsers")
                  .find("</SOAP-ENV:Header><SOAP-ENV:Body><tds:GetUsersResponse>"
                        "<tds:User><tt:Username>ravad</tt:Username>"),
              std::string::npos);
}

} // namespace
