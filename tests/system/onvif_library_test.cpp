// ONVIF in library mode (onvif_mode 1): the real program starts the ONVIF
// library stand-in on its own port, and a standard SOAP client (python3-zeep
// with a WSDL subset written here and a WS-Security UsernameToken digest)
// reads and changes the device through box's exported callbacks. ffprobe
// decodes the stream URI handed out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "box_process.h"

namespace {

const char* const kWsdl = R"(<?xml version="1.0" encoding="UTF-8"?>
<wsdl:definitions xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap12="http://schemas.xmlsoap.org/wsdl/soap12/"
    xmlns:xs="http://www.w3.org/2001/XMLSchema"
    xmlns:tt="http://www.onvif.org/ver10/schema"
    xmlns:tds="http://www.onvif.org/ver10/device/wsdl"
    xmlns:trt="http://www.onvif.org/ver10/media/wsdl"
    targetNamespace="http://www.onvif.org/ver10/device/wsdl">
  <wsdl:types>
    <xs:schema targetNamespace="http://www.onvif.org/ver10/schema" elementFormDefault="qualified">
      <xs:complexType name="Service">
        <xs:sequence>
          <xs:element name="XAddr" type="xs:anyURI"/>
          <xs:any processContents="lax" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="Capabilities">
        <xs:sequence>
          <xs:element name="Device" type="tt:Service"/>
          <xs:element name="Media" type="tt:Service"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="Profile">
        <xs:sequence>
          <xs:element name="Name" type="xs:string"/>
          <xs:any processContents="lax" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
        <xs:attribute name="token" type="xs:string" use="required"/>
        <xs:attribute name="fixed" type="xs:boolean"/>
      </xs:complexType>
      <xs:complexType name="Transport">
        <xs:sequence><xs:element name="Protocol" type="xs:string"/></xs:sequence>
      </xs:complexType>
      <xs:complexType name="StreamSetup">
        <xs:sequence>
          <xs:element name="Stream" type="xs:string"/>
          <xs:element name="Transport" type="tt:Transport"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="MediaUri">
        <xs:sequence>
          <xs:element name="Uri" type="xs:anyURI"/>
          <xs:element name="InvalidAfterConnect" type="xs:boolean"/>
          <xs:element name="InvalidAfterReboot" type="xs:boolean"/>
          <xs:element name="Timeout" type="xs:duration"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="Time">
        <xs:sequence>
          <xs:element name="Hour" type="xs:int"/>
          <xs:element name="Minute" type="xs:int"/>
          <xs:element name="Second" type="xs:int"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="Date">
        <xs:sequence>
          <xs:element name="Year" type="xs:int"/>
          <xs:element name="Month" type="xs:int"/>
          <xs:element name="Day" type="xs:int"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="DateTime">
        <xs:sequence>
          <xs:element name="Time" type="tt:Time"/>
          <xs:element name="Date" type="tt:Date"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="SystemDateTime">
        <xs:sequence>
          <xs:element name="DateTimeType" type="xs:string"/>
          <xs:element name="DaylightSavings" type="xs:boolean"/>
          <xs:element name="UTCDateTime" type="tt:DateTime" minOccurs="0"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="Vector">
        <xs:attribute name="x" type="xs:float"/>
        <xs:attribute name="y" type="xs:float"/>
      </xs:complexType>
      <xs:complexType name="OSDPosConfiguration">
        <xs:sequence>
          <xs:element name="Type" type="xs:string"/>
          <xs:element name="Pos" type="tt:Vector" minOccurs="0"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="OSDTextConfiguration">
        <xs:sequence>
          <xs:element name="Type" type="xs:string"/>
          <xs:element name="FontSize" type="xs:int" minOccurs="0"/>
          <xs:element name="PlainText" type="xs:string" minOccurs="0"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="OSDConfiguration">
        <xs:sequence>
          <xs:element name="VideoSourceConfigurationToken" type="xs:string"/>
          <xs:element name="Type" type="xs:string"/>
          <xs:element name="Position" type="tt:OSDPosConfiguration"/>
          <xs:element name="TextString" type="tt:OSDTextConfiguration" minOccurs="0"/>
        </xs:sequence>
        <xs:attribute name="token" type="xs:string" use="required"/>
      </xs:complexType>
    </xs:schema>
    <xs:schema targetNamespace="http://www.onvif.org/ver10/device/wsdl" elementFormDefault="qualified">
      <xs:import namespace="http://www.onvif.org/ver10/schema"/>
      <xs:element name="GetSystemDateAndTime"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
      <xs:element name="GetSystemDateAndTimeResponse">
        <xs:complexType><xs:sequence>
          <xs:element name="SystemDateAndTime" type="tt:SystemDateTime"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetSystemDateAndTime">
        <xs:complexType><xs:sequence>
          <xs:element name="DateTimeType" type="xs:string"/>
          <xs:element name="DaylightSavings" type="xs:boolean"/>
          <xs:element name="UTCDateTime" type="tt:DateTime" minOccurs="0"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetSystemDateAndTimeResponse"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
      <xs:element name="GetDeviceInformation"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
      <xs:element name="GetDeviceInformationResponse">
        <xs:complexType><xs:sequence>
          <xs:element name="Manufacturer" type="xs:string"/>
          <xs:element name="Model" type="xs:string"/>
          <xs:element name="FirmwareVersion" type="xs:string"/>
          <xs:element name="SerialNumber" type="xs:string"/>
          <xs:element name="HardwareId" type="xs:string"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetCapabilities">
        <xs:complexType><xs:sequence>
          <xs:element name="Category" type="xs:string" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetCapabilitiesResponse">
        <xs:complexType><xs:sequence>
          <xs:element name="Capabilities" type="tt:Capabilities"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetHostname">
        <xs:complexType><xs:sequence><xs:element name="Name" type="xs:string"/></xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetHostnameResponse"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
    </xs:schema>
    <xs:schema targetNamespace="http://www.onvif.org/ver10/media/wsdl" elementFormDefault="qualified">
      <xs:import namespace="http://www.onvif.org/ver10/schema"/>
      <xs:element name="GetProfiles"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
      <xs:element name="GetProfilesResponse">
        <xs:complexType><xs:sequence>
          <xs:element name="Profiles" type="tt:Profile" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetStreamUri">
        <xs:complexType><xs:sequence>
          <xs:element name="StreamSetup" type="tt:StreamSetup"/>
          <xs:element name="ProfileToken" type="xs:string"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetStreamUriResponse">
        <xs:complexType><xs:sequence><xs:element name="MediaUri" type="tt:MediaUri"/></xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetOSD">
        <xs:complexType><xs:sequence><xs:element name="OSD" type="tt:OSDConfiguration"/></xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetOSDResponse"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
    </xs:schema>
  </wsdl:types>
  <wsdl:message name="GetSystemDateAndTimeRequest"><wsdl:part name="parameters" element="tds:GetSystemDateAndTime"/></wsdl:message>
  <wsdl:message name="GetSystemDateAndTimeResponse"><wsdl:part name="parameters" element="tds:GetSystemDateAndTimeResponse"/></wsdl:message>
  <wsdl:message name="SetSystemDateAndTimeRequest"><wsdl:part name="parameters" element="tds:SetSystemDateAndTime"/></wsdl:message>
  <wsdl:message name="SetSystemDateAndTimeResponse"><wsdl:part name="parameters" element="tds:SetSystemDateAndTimeResponse"/></wsdl:message>
  <wsdl:message name="GetDeviceInformationRequest"><wsdl:part name="parameters" element="tds:GetDeviceInformation"/></wsdl:message>
  <wsdl:message name="GetDeviceInformationResponse"><wsdl:part name="parameters" element="tds:GetDeviceInformationResponse"/></wsdl:message>
  <wsdl:message name="GetCapabilitiesRequest"><wsdl:part name="parameters" element="tds:GetCapabilities"/></wsdl:message>
  <wsdl:message name="GetCapabilitiesResponse"><wsdl:part name="parameters" element="tds:GetCapabilitiesResponse"/></wsdl:message>
  <wsdl:message name="SetHostnameRequest"><wsdl:part name="parameters" element="tds:SetHostname"/></wsdl:message>
  <wsdl:message name="SetHostnameResponse"><wsdl:part name="parameters" element="tds:SetHostnameResponse"/></wsdl:message>
  <wsdl:message name="GetProfilesRequest"><wsdl:part name="parameters" element="trt:GetProfiles"/></wsdl:message>
  <wsdl:message name="GetProfilesResponse"><wsdl:part name="parameters" element="trt:GetProfilesResponse"/></wsdl:message>
  <wsdl:message name="GetStreamUriRequest"><wsdl:part name="parameters" element="trt:GetStreamUri"/></wsdl:message>
  <wsdl:message name="GetStreamUriResponse"><wsdl:part name="parameters" element="trt:GetStreamUriResponse"/></wsdl:message>
  <wsdl:message name="SetOSDRequest"><wsdl:part name="parameters" element="trt:SetOSD"/></wsdl:message>
  <wsdl:message name="SetOSDResponse"><wsdl:part name="parameters" element="trt:SetOSDResponse"/></wsdl:message>
  <wsdl:portType name="Device">
    <wsdl:operation name="GetSystemDateAndTime"><wsdl:input message="tds:GetSystemDateAndTimeRequest"/><wsdl:output message="tds:GetSystemDateAndTimeResponse"/></wsdl:operation>
    <wsdl:operation name="SetSystemDateAndTime"><wsdl:input message="tds:SetSystemDateAndTimeRequest"/><wsdl:output message="tds:SetSystemDateAndTimeResponse"/></wsdl:operation>
    <wsdl:operation name="GetDeviceInformation"><wsdl:input message="tds:GetDeviceInformationRequest"/><wsdl:output message="tds:GetDeviceInformationResponse"/></wsdl:operation>
    <wsdl:operation name="GetCapabilities"><wsdl:input message="tds:GetCapabilitiesRequest"/><wsdl:output message="tds:GetCapabilitiesResponse"/></wsdl:operation>
    <wsdl:operation name="SetHostname"><wsdl:input message="tds:SetHostnameRequest"/><wsdl:output message="tds:SetHostnameResponse"/></wsdl:operation>
  </wsdl:portType>
  <wsdl:portType name="Media">
    <wsdl:operation name="GetProfiles"><wsdl:input message="tds:GetProfilesRequest"/><wsdl:output message="tds:GetProfilesResponse"/></wsdl:operation>
    <wsdl:operation name="GetStreamUri"><wsdl:input message="tds:GetStreamUriRequest"/><wsdl:output message="tds:GetStreamUriResponse"/></wsdl:operation>
    <wsdl:operation name="SetOSD"><wsdl:input message="tds:SetOSDRequest"/><wsdl:output message="tds:SetOSDResponse"/></wsdl:operation>
  </wsdl:portType>
  <wsdl:binding name="DeviceBinding" type="tds:Device">
    <soap12:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>
    <wsdl:operation name="GetSystemDateAndTime"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="SetSystemDateAndTime"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/SetSystemDateAndTime"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="GetDeviceInformation"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/GetDeviceInformation"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="GetCapabilities"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/GetCapabilities"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="SetHostname"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/SetHostname"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
  </wsdl:binding>
  <wsdl:binding name="MediaBinding" type="tds:Media">
    <soap12:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>
    <wsdl:operation name="GetProfiles"><soap12:operation soapAction="http://www.onvif.org/ver10/media/wsdl/GetProfiles"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="GetStreamUri"><soap12:operation soapAction="http://www.onvif.org/ver10/media/wsdl/GetStreamUri"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="SetOSD"><soap12:operation soapAction="http://www.onvif.org/ver10/media/wsdl/SetOSD"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
  </wsdl:binding>
</wsdl:definitions>
)";

// Prints "key=value" lines.
const char* const kClient = R"(import sys, requests
from zeep import Client
from zeep.exceptions import Fault
from zeep.transports import Transport
from zeep.wsse.username import UsernameToken

wsdl, host, port, password = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
session = requests.Session()
session.trust_env = False
transport = Transport(session=session, timeout=20)
signed = Client(wsdl, transport=transport, wsse=UsernameToken('admin', password, use_digest=True))
plain = Client(wsdl, transport=transport)
base = 'http://%s:%s/onvif/' % (host, port)
DB = '{http://www.onvif.org/ver10/device/wsdl}DeviceBinding'
MB = '{http://www.onvif.org/ver10/device/wsdl}MediaBinding'
device = signed.create_service(DB, base + 'device_service')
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
try:
    device.SetHostname(Name='bad name;reboot')
    print('bad_hostname=accepted')
except Fault as e:
    print('bad_hostname=fault %s' % e.subcodes[0].localname)
device.SetSystemDateAndTime(DateTimeType='Manual', DaylightSavings=False,
                            UTCDateTime={'Time': {'Hour': 8, 'Minute': 7, 'Second': 6},
                                         'Date': {'Year': 2024, 'Month': 3, 'Day': 9}})
print('datetime=set')
media.SetOSD(OSD={'token': 'osd_0_1', 'VideoSourceConfigurationToken': 'video_source_config_0', 'Type': 'Text',
                  'Position': {'Type': 'Custom', 'Pos': {'x': 160, 'y': 90}},
                  'TextString': {'Type': 'Plain', 'FontSize': 24, 'PlainText': 'Hall 2'}})
print('osd=set')
)";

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

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

} // namespace

TEST(OnvifLibrarySystem, ZeepThroughTheCallbacks) {
    std::string why;
    if (!in_test_sandbox(&why)) GTEST_SKIP() << "needs the private network namespace: " << why;
    std::string out;
    ASSERT_EQ(run_client("ip addr add 198.51.100.8/32 dev lo", &out), 0) << out;

    const int http = free_tcp_port();
    int rtsp = free_tcp_port();
    while (rtsp == http) rtsp = free_tcp_port();
    int onvif = free_tcp_port();
    while (onvif == http || onvif == rtsp) onvif = free_tcp_port();
    std::map<std::string, std::string> ini = {{"http_port1", std::to_string(http)},
                                              {"http_port2_enable", "0"},
                                              {"https_port1_enable", "0"},
                                              {"https_port2_enable", "0"},
                                              {"rtsp_port1", std::to_string(rtsp)},
                                              {"rtsp_port2_enable", "0"},
                                              {"onvif_enable", "1"},
                                              {"onvif_mode", "1"},
                                              {"onvif_port", std::to_string(onvif)},
                                              {"ip0", "198.51.100.8"},
                                              {"mac0", "00:08:08:0a:1b:66"},
                                              {"hostname", "encoder"},
                                              {"html_username", "admin"},
                                              {"html_password", "zeep-pass"}};
    for (int g = 0; g < 4; ++g) {
        const std::string s0 = "g" + std::to_string(g) + "_s0_";
        ini[s0 + "venc_width_height_same_as_input"] = "0";
        ini[s0 + "venc_prefer_width"] = "320";
        ini[s0 + "venc_prefer_height"] = "180";
    }
    box_process box(ini);
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf", "width=640\nheight=360\nfps=15\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("onvif_start ok: port=" + std::to_string(onvif), 15000)) << box.log();
    ASSERT_TRUE(box.wait_for_log("vb size:", 15000)) << box.log();
    EXPECT_EQ(count_of(box.log(), "vb size:"), 1u);

    const std::string dir = make_temp_dir("onvif_library");
    write_text_file(dir + "/onvif.wsdl", kWsdl);
    write_text_file(dir + "/client.py", kClient);
    out.clear();
    ASSERT_EQ(run_client("/usr/bin/python3 " + dir + "/client.py " + dir + "/onvif.wsdl 198.51.100.8 " +
                             std::to_string(onvif) + " zeep-pass",
                         &out, 120),
              0)
        << out << box.log();
    auto kv = parse_lines(out);
    EXPECT_EQ(kv["clock_type"], "Manual");
    EXPECT_EQ(kv["unsigned"], "fault NotAuthorized") << out;
    EXPECT_EQ(kv["manufacturer"], "Morvale");
    EXPECT_EQ(kv["model"], "H.26x Encoder");
    EXPECT_EQ(kv["serial"], "00:08:08:0a:1b:66");
    const std::string base = "http://198.51.100.8:" + std::to_string(onvif);
    EXPECT_EQ(kv["device_xaddr"], base + "/onvif/device_service");
    EXPECT_EQ(kv["media_xaddr"], base + "/onvif/media");
    EXPECT_EQ(kv["profiles"].compare(0, 12, "profile_0_0,"), 0) << out;
    EXPECT_EQ(kv["uri"], "rtsp://198.51.100.8:" + std::to_string(rtsp) + "/0") << out;
    EXPECT_EQ(kv["hostname"], "set");
    EXPECT_EQ(kv["bad_hostname"], "fault InvalidArgVal") << out;
    EXPECT_EQ(kv["datetime"], "set") << out;
    EXPECT_EQ(kv["osd"], "set") << out;

    // The stream plays.
    std::string probe;
    ASSERT_EQ(run_client("ffprobe -v error -rtsp_transport tcp -select_streams v -read_intervals %+#5 -count_frames "
                         "-show_entries stream=codec_name,width,nb_read_frames -of csv=p=0 " +
                             kv["uri"],
                         &probe, 40),
              0)
        << probe;
    EXPECT_EQ(probe, "h264,320,5\n");

    // The host name was saved, the clock set through the shell seam, and the
    // overlay change rebuilt the pipeline once.
    EXPECT_NE(read_text_file(box.root() + "/box/box.ini").find("\nhostname:cam-library\n"), std::string::npos);
    EXPECT_TRUE(box.wait_for_log("date -u -s 2024.03.09-08:07:06", 5000)) << box.log();
    EXPECT_TRUE(box.wait_for_log("host: SetOSD[0:1] synced_streams=4/4", 5000)) << box.log();
    EXPECT_TRUE(box.wait_for_log("onvif SetHostname: cam-library", 5000)) << box.log();
    for (int i = 0; i < 150 && count_of(box.log(), "vb size:") < 2; ++i) usleep(100 * 1000);
    EXPECT_EQ(count_of(box.log(), "vb size:"), 2u) << box.log();
    const std::string ini_text = read_text_file(box.root() + "/box/box.ini");
    EXPECT_NE(ini_text.find("\ng0_s0_osd1_txt:Hall 2\n"), std::string::npos);
    box.stop();
    remove_tree(dir);
}

// The device's library resolves the callbacks by name in box's dynamic
// symbol table.
TEST(OnvifLibrarySystem, CallbacksAreExported) {
    std::string out;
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
    for (const char* name : names)
        EXPECT_NE(out.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
}
