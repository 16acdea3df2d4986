/*
 * Answers ONVIF SOAP requests by searching the request text for operation names instead of parsing
 * it, and checks WS-Security logins. onvif_answer picks a table and calls dispatch; select_ops
 * finds the matching rows, and their functions append a filled template to the reply. The login
 * functions use the same select_ops, so what they judge is what dispatch would run. Operations
 * read and write the shared g_sys and g_group; saving and stopping streams go through the
 * replaceable onvif_effects. Callers have to check the login first, since dispatch doesn't do it.
 */
#include "onvif.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base64.h"
#include "config.h"
#include "log.h"
#include "network_utils.h"
#include "platform/ssxxx/ssxxx_venc.h"
#include "rtc.h"
#include "sha1.h"
#include "tz.h"
#include "validation.h"
#include "xml_writer.h"

// Paths are compared whole and with case, so each page needs its own row. Both device paths share
// a table; imaging, events and ptz share the small one that knows a single operation.
const onvif_path k_onvif_paths[6] = {
    {"/onvif/services", onvif_table::device}, {"/onvif/device_service", onvif_table::device},
    {"/onvif/Media", onvif_table::media},     {"/onvif/imaging", onvif_table::other},
    {"/onvif/events", onvif_table::other},    {"/onvif/ptz", onvif_table::other},
};

bool onvif_table_of_path(const std::string& path, onvif_table& table) {
    for (const onvif_path& p : k_onvif_paths)
        if (path == p.path) {
            // table is written only on a match; after false the caller's value is unchanged.
            table = p.table;
            return true;
        }
    return false;
}

// The real side effects as function values, so a caller can swap them through onvif_effects_get
// without touching the operations that use them.
onvif_effects onvif_default_effects() {
    onvif_effects e;
    e.save_config = save_config;
    e.stop_get_stream = StopGetStream;
    return e;
}

onvif_effects& onvif_effects_get() {
    // Built from the defaults on first use and handed out by reference, so a member replaced by a
    // caller stays replaced for later requests.
    static onvif_effects effects = onvif_default_effects();
    return effects;
}

namespace {

// ---------------------------------------------------------------- templates

const char* const EnvelopeB = "<SOAP-ENV:Envelope"
                              " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
                              " xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\""
                              " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                              " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                              " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
                              " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
                              " xmlns:chan=\"http://schemas.microsoft.com/ws/2005/02/duplex\""
                              " xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\""
                              " xmlns:xmime=\"http://tempuri.org/xmime.xsd\""
                              " xmlns:xop=\"http://www.w3.org/2004/08/xop/include\""
                              " xmlns:wsrfbf=\"http://docs.oasis-open.org/wsrf/bf-2\""
                              " xmlns:ns3=\"http://www.onvif.org/ver10/pacs\""
                              " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
                              " xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\""
                              " xmlns:wsrfr=\"http://docs.oasis-open.org/wsrf/r-2\""
                              " xmlns:ns1=\"http://www.onvif.org/ver10/actionengine/wsdl\""
                              " xmlns:ns2=\"http://www.onvif.org/ver10/accesscontrol/wsdl\""
                              " xmlns:ns4=\"http://www.onvif.org/ver10/doorcontrol/wsdl\""
                              " xmlns:ns5=\"http://www.onvif.org/ver10/advancedsecurity/wsdl\""
                              " xmlns:tad=\"http://www.onvif.org/ver10/analyticsdevice/wsdl\""
                              " xmlns:tan=\"http://www.onvif.org/ver20/analytics/wsdl\""
                              " xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\""
                              " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
                              " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
                              " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
                              " xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\""
                              " xmlns:tls=\"http://www.onvif.org/ver10/display/wsdl\""
                              " xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\""
                              " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\""
                              " xmlns:trc=\"http://www.onvif.org/ver10/recording/wsdl\""
                              " xmlns:trp=\"http://www.onvif.org/ver10/replay/wsdl\""
                              " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
                              " xmlns:trv=\"http://www.onvif.org/ver10/receiver/wsdl\""
                              " xmlns:tse=\"http://www.onvif.org/ver10/search/wsdl\">";
const char* const EnvelopeH = "<SOAP-ENV:Header></SOAP-ENV:Header>";
const char* const EnvelopeE = "</SOAP-ENV:Envelope>";

const char* const k_firmware_version = "2.22";
const char* const k_default_location = "city/Morvale";

// Templates hold either "%s" (filled in order) or "%%name%%" placeholders.
// The service addresses ("%s" before "/onvif/...", "%%base_url%%") are the
// scheme, host and port the request came on.

const char* const GetCapabilitiesResponseFormat =
    "<SOAP-ENV:Body><tds:GetCapabilitiesResponse><tds:Capabilities>"
    "<tt:Device><tt:XAddr>%s/onvif/services</tt:XAddr>"
    "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration>"
    "<tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS>"
    "<tt:Extension><tt:Dot11Configuration>false</tt:Dot11Configuration></tt:Extension></tt:Network>"
    "<tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>true</tt:DiscoveryBye>"
    "<tt:RemoteDiscovery>true</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
    "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
    "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>20</tt:Minor></tt:SupportedVersions>"
    "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tt:SupportedVersions>"
    "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tt:SupportedVersions>"
    "<tt:Extension><tt:HttpFirmwareUpgrade>false</tt:HttpFirmwareUpgrade>"
    "<tt:HttpSystemBackup>false</tt:HttpSystemBackup><tt:HttpSystemLogging>false</tt:HttpSystemLogging>"
    "<tt:HttpSupportInformation>false</tt:HttpSupportInformation></tt:Extension></tt:System></tt:Device>"
    "<tt:Media><tt:XAddr>%s/onvif/Media</tt:XAddr><tt:StreamingCapabilities>"
    "<tt:RTPMulticast>true</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
    "</tt:StreamingCapabilities></tt:Media>"
    "<tt:Extension><tt:DeviceIO><tt:XAddr>%s/onvif/DeviceIO</tt:XAddr><tt:VideoSources>1</tt:VideoSources>"
    "<tt:VideoOutputs>0</tt:VideoOutputs><tt:AudioSources>1</tt:AudioSources><tt:AudioOutputs>0</tt:AudioOutputs>"
    "<tt:RelayOutputs>0</tt:RelayOutputs></tt:DeviceIO></tt:Extension>"
    "</tds:Capabilities></tds:GetCapabilitiesResponse></SOAP-ENV:Body>";

// The first "%s" is the firmware version, the second the serial number; fill_s goes by position,
// so a new "%s" needs a new value at the same place in getdeviceinformation.
const char* const GetDeviceInformationResponseFormat =
    "<SOAP-ENV:Body><tds:GetDeviceInformationResponse><tds:Manufacturer>Morvale</tds:Manufacturer>"
    "<tds:Model>H.26x Encoder</tds:Model><tds:FirmwareVersion>%s</tds:FirmwareVersion>"
    "<tds:SerialNumber>%s</tds:SerialNumber><tds:HardwareId>20</tds:HardwareId>"
    "</tds:GetDeviceInformationResponse></SOAP-ENV:Body>";

const char* const GetNetworkProtocolsResponseFormat =
    "<SOAP-ENV:Body><tds:GetNetworkProtocolsResponse>"
    "<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>%s</tt:Port>"
    "</tds:NetworkProtocols>"
    "<tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>%s</tt:Port>"
    "</tds:NetworkProtocols></tds:GetNetworkProtocolsResponse></SOAP-ENV:Body>";

const char* const GetHostnameResponseFormat =
    "<SOAP-ENV:Body><tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP>"
    "<tt:Name>%%hostname%%</tt:Name></tds:HostnameInformation></tds:GetHostnameResponse></SOAP-ENV:Body>";

const char* const GetNetworkInterfacesResponseFormat =
    "<SOAP-ENV:Body><tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\">"
    "<tt:Enabled>true</tt:Enabled><tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>%s</tt:HwAddress>"
    "<tt:MTU>1500</tt:MTU></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual>"
    "<tt:Address>%s</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP>"
    "</tt:Config></tt:IPv4></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse></SOAP-ENV:Body>";

// The twelve clock placeholders are filled from two arrays of names in getsystemdateandtime; a
// name changed here has to change there too, or the marker goes out unfilled.
const char* const GetSystemDateAndTimeResponseFormat =
    "<SOAP-ENV:Body><tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
    "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
    "<tt:TimeZone><tt:TZ>%%tz%%</tt:TZ></tt:TimeZone>"
    "<tt:UTCDateTime><tt:Time><tt:Hour>%%utc_hour%%</tt:Hour><tt:Minute>%%utc_min%%</tt:Minute>"
    "<tt:Second>%%utc_sec%%</tt:Second></tt:Time><tt:Date><tt:Year>%%utc_year%%</tt:Year>"
    "<tt:Month>%%utc_mon%%</tt:Month><tt:Day>%%utc_day%%</tt:Day></tt:Date></tt:UTCDateTime>"
    "<tt:LocalDateTime><tt:Time><tt:Hour>%%local_hour%%</tt:Hour><tt:Minute>%%local_min%%</tt:Minute>"
    "<tt:Second>%%local_sec%%</tt:Second></tt:Time><tt:Date><tt:Year>%%local_year%%</tt:Year>"
    "<tt:Month>%%local_mon%%</tt:Month><tt:Day>%%local_day%%</tt:Day></tt:Date></tt:LocalDateTime>"
    "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse></SOAP-ENV:Body>";

const char* const SetSystemDateAndTimeResponseFormat =
    "<SOAP-ENV:Body><tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse></SOAP-ENV:Body>";

// base_url stands here three times and is given once: fill_placeholders replaces each occurrence.
const char* const GetServicesResponseFormat =
    "<SOAP-ENV:Body><tds:GetServicesResponse>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/ver10/device/wsdl</tds:Namespace>"
    "<tds:XAddr>%%base_url%%/onvif/services</tds:XAddr>"
    "<tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace>"
    "<tds:XAddr>%%base_url%%/onvif/Media</tds:XAddr>"
    "<tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/ver20/imaging/wsdl</tds:Namespace>"
    "<tds:XAddr>%%base_url%%/onvif/DeviceIO</tds:XAddr>"
    "<tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>"
    "</tds:GetServicesResponse></SOAP-ENV:Body>";

// item has to be a string literal, since it is joined to its neighbours at compile time; it may
// hold a placeholder, as the name and location scopes do.
#define ONVIF_SCOPE(item)                                                                                              \
    "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/" item                            \
    "</tt:ScopeItem></tds:Scopes>"
const char* const GetScopesResponseFormat = "<SOAP-ENV:Body><tds:GetScopesResponse>" ONVIF_SCOPE("type/video_encoder")
    ONVIF_SCOPE("type/audio_encoder") ONVIF_SCOPE("hardware/Varnix") ONVIF_SCOPE("name/%%hostname%%")
        ONVIF_SCOPE("location/%%onvif_location%%") "</tds:GetScopesResponse></SOAP-ENV:Body>";
#undef ONVIF_SCOPE

const char* const SetScopesResponseFormat =
    "<SOAP-ENV:Body><tds:SetScopesResponse></tds:SetScopesResponse></SOAP-ENV:Body>";

const char* const SystemRebootResponseFormat =
    "<SOAP-ENV:Body><tds:SystemRebootResponse><tds:Message>Rebooting in 10 seconds</tds:Message>"
    "</tds:SystemRebootResponse></SOAP-ENV:Body>";

const char* const GetDNSResponseFormat =
    "<SOAP-ENV:Body><tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP>"
    "<tt:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>8.8.8.8</tt:IPv4Address></tt:DNSManual>"
    "</tds:DNSInformation></tds:GetDNSResponse></SOAP-ENV:Body>";

const char* const SetHostnameFormat =
    "<SOAP-ENV:Body><tds:SetHostnameResponse></tds:SetHostnameResponse></SOAP-ENV:Body>";

#define ONVIF_MULTICAST                                                                                                \
    "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address>"           \
    "<tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
// Shared by the profile and both video configuration templates, so a client sees the same encoder
// description whichever operation it asks. Whoever uses it has to fill index, video_width,
// video_height and video_framerate.
#define ONVIF_VENC_CHILDREN                                                                                            \
    "<tt:Name>VideoEncoderConfig%%index%%</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>H264</tt:Encoding>"        \
    "<tt:Resolution><tt:Width>%%video_width%%</tt:Width><tt:Height>%%video_height%%</tt:Height></tt:Resolution>"       \
    "<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>%%video_framerate%%</tt:FrameRateLimit>"             \
    "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>512</tt:BitrateLimit></tt:RateControl>"              \
    "<tt:H264><tt:GovLength>30</tt:GovLength><tt:H264Profile>Baseline</tt:H264Profile></tt:H264>" ONVIF_MULTICAST      \
    "<tt:SessionTimeout>PT0S</tt:SessionTimeout>"
// The audio encoder text is cut in two around bitrate and sample rate: ProfileTemplate puts
// placeholders between the halves, the constant form fixed figures.
#define ONVIF_AENC_HEAD                                                                                                \
    "<tt:Name>AudioEncoderConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>G711</tt:Encoding>"
#define ONVIF_AENC_TAIL ONVIF_MULTICAST "<tt:SessionTimeout>PT0S</tt:SessionTimeout>"
#define ONVIF_AENC_CONSTANT_CHILDREN                                                                                   \
    ONVIF_AENC_HEAD "<tt:Bitrate>64</tt:Bitrate><tt:SampleRate>8</tt:SampleRate>" ONVIF_AENC_TAIL

const char* const ProfileTemplate =
    "<tt:Name>Stream%%index%%</tt:Name>"
    "<tt:VideoSourceConfiguration token=\"VideoSourceToken\"><tt:Name>VideoSourceConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:SourceToken>VideoSourceToken</tt:SourceToken>"
    "<tt:Bounds height=\"%%video_height%%\" width=\"%%video_width%%\" y=\"0\" x=\"0\"></tt:Bounds>"
    "</tt:VideoSourceConfiguration>"
    "<tt:AudioSourceConfiguration token=\"AudioSourceToken\"><tt:Name>AudioSourceConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken</tt:SourceToken></tt:AudioSourceConfiguration>"
    "<tt:VideoEncoderConfiguration token=\"QVEncoderToken%%index%%\">" ONVIF_VENC_CHILDREN
    "</tt:VideoEncoderConfiguration>"
    "<tt:AudioEncoderConfiguration token=\"QAEncoderToken\">" ONVIF_AENC_HEAD
    "<tt:Bitrate>%%audio_bitrate%%</tt:Bitrate><tt:SampleRate>%%audio_samplerate%%</tt:SampleRate>" ONVIF_AENC_TAIL
    "</tt:AudioEncoderConfiguration>";

// Differs from the next template only in the element name: singular for one configuration, plural
// for each item of a list.
const char* const VideoConfigurationTemplate =
    "<trt:Configuration token=\"QVEncoderToken%%index%%\">" ONVIF_VENC_CHILDREN "</trt:Configuration>";
const char* const VideoConfigurationsTemplate =
    "<trt:Configurations token=\"QVEncoderToken%%index%%\">" ONVIF_VENC_CHILDREN "</trt:Configurations>";
const char* const AudioConfigurationTemplate =
    "<trt:Configuration token=\"QAEncoderToken\">" ONVIF_AENC_CONSTANT_CHILDREN "</trt:Configuration>";
const char* const AudioConfigurationsTemplate =
    "<trt:Configurations token=\"QAEncoderToken\">" ONVIF_AENC_CONSTANT_CHILDREN "</trt:Configurations>";

#undef ONVIF_AENC_CONSTANT_CHILDREN
#undef ONVIF_AENC_TAIL
#undef ONVIF_AENC_HEAD
#undef ONVIF_VENC_CHILDREN
#undef ONVIF_MULTICAST

const char* const GetAudioEncoderConfigurationOptionsResponseFormat =
    "<SOAP-ENV:Body><trt:GetAudioEncoderConfigurationOptionsResponse><trt:Options><tt:Options>"
    "<tt:Encoding>G711</tt:Encoding><tt:BitrateList><tt:Items>64</tt:Items></tt:BitrateList>"
    "<tt:SampleRateList><tt:Items>8</tt:Items></tt:SampleRateList></tt:Options></trt:Options>"
    "</trt:GetAudioEncoderConfigurationOptionsResponse></SOAP-ENV:Body>";

const char* const GetVideoEncoderConfigurationOptionsResponseFormat =
    "<SOAP-ENV:Body><trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options>"
    "<tt:QualityRange><tt:Min>1</tt:Min><tt:Max>5</tt:Max></tt:QualityRange><tt:H264>"
    "<tt:ResolutionsAvailable><tt:Width>3840</tt:Width><tt:Height>2160</tt:Height></tt:ResolutionsAvailable>"
    "<tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:ResolutionsAvailable>"
    "<tt:ResolutionsAvailable><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:ResolutionsAvailable>"
    "<tt:GovLengthRange><tt:Min>1</tt:Min><tt:Max>300</tt:Max></tt:GovLengthRange>"
    "<tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>30</tt:Max></tt:FrameRateRange>"
    "<tt:EncodingIntervalRange><tt:Min>1</tt:Min><tt:Max>1</tt:Max></tt:EncodingIntervalRange>"
    "<tt:H264ProfilesSupported>Baseline</tt:H264ProfilesSupported>"
    "<tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported></tt:H264></trt:Options>"
    "</trt:GetVideoEncoderConfigurationOptionsResponse></SOAP-ENV:Body>";

const char* const GetAudioSourceConfigurationsResponseFormat =
    "<SOAP-ENV:Body><trt:GetAudioSourceConfigurationsResponse><trt:Configurations token=\"AudioSourceToken\">"
    "<tt:Name>AudioSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken"
    "</tt:SourceToken></trt:Configurations></trt:GetAudioSourceConfigurationsResponse></SOAP-ENV:Body>";

// Used by the list and the single form below; video_source_answer fills its two placeholders.
#define ONVIF_VSRC_CHILDREN                                                                                            \
    "<tt:Name>VideoSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>VideoSourceToken"                 \
    "</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"%%video_width%%\" height=\"%%video_height%%\"/>"
const char* const GetVideoSourceConfigurationsResponseFormat =
    "<SOAP-ENV:Body><trt:GetVideoSourceConfigurationsResponse><trt:Configurations "
    "token=\"VideoSourceToken\">" ONVIF_VSRC_CHILDREN
    "</trt:Configurations></trt:GetVideoSourceConfigurationsResponse></SOAP-ENV:Body>";
const char* const GetVideoSourceConfigurationResponseFormat =
    "<SOAP-ENV:Body><trt:GetVideoSourceConfigurationResponse><trt:Configuration "
    "token=\"VideoSourceToken\">" ONVIF_VSRC_CHILDREN
    "</trt:Configuration></trt:GetVideoSourceConfigurationResponse></SOAP-ENV:Body>";
#undef ONVIF_VSRC_CHILDREN

const char* const GetVideoSourcesResponseFormat =
    "<SOAP-ENV:Body><trt:GetVideoSourcesResponse><trt:VideoSources token=\"VideoSourceToken\">"
    "<tt:Framerate>%%video_fps%%</tt:Framerate><tt:Resolution><tt:Width>%%video_width%%</tt:Width>"
    "<tt:Height>%%video_height%%</tt:Height></tt:Resolution><tt:Imaging><tt:Brightness>50</tt:Brightness>"
    "<tt:ColorSaturation>50</tt:ColorSaturation><tt:Contrast>50</tt:Contrast>"
    "<tt:BacklightCompensation><tt:Mode>OFF</tt:Mode><tt:Level>0</tt:Level></tt:BacklightCompensation>"
    "<tt:Exposure><tt:Mode>AUTO</tt:Mode><tt:Priority>LowNoise</tt:Priority>"
    "<tt:Window bottom=\"0\" top=\"0\" right=\"0\" left=\"0\"/><tt:MinExposureTime>10</tt:MinExposureTime>"
    "<tt:MaxExposureTime>40000</tt:MaxExposureTime><tt:MinGain>0</tt:MinGain><tt:MaxGain>100</tt:MaxGain>"
    "<tt:MinIris>0</tt:MinIris><tt:MaxIris>0</tt:MaxIris><tt:ExposureTime>40000</tt:ExposureTime>"
    "<tt:Gain>100</tt:Gain><tt:Iris>0</tt:Iris></tt:Exposure><tt:IrCutFilter>AUTO</tt:IrCutFilter>"
    "<tt:Sharpness>50</tt:Sharpness><tt:WideDynamicRange><tt:Mode>OFF</tt:Mode><tt:Level>0</tt:Level>"
    "</tt:WideDynamicRange><tt:WhiteBalance><tt:Mode>AUTO</tt:Mode><tt:CrGain>0</tt:CrGain>"
    "<tt:CbGain>0</tt:CbGain></tt:WhiteBalance></tt:Imaging></trt:VideoSources>"
    "</trt:GetVideoSourcesResponse></SOAP-ENV:Body>";

#define ONVIF_YCBCR "http://www.onvif.org/ver10/colorspace/YCbCr"
#define ONVIF_MINMAX(name) "<tt:" name "><tt:Min>0.000000</tt:Min><tt:Max>255.000000</tt:Max></tt:" name ">"
const char* const GetOSDOptionsResponseFormat =
    "<SOAP-ENV:Body><trt:GetOSDOptionsResponse><trt:OSDOptions>"
    "<tt:MaximumNumberOfOSDs Total=\"10\" Image=\"4\" PlainText=\"5\" Date=\"1\" Time=\"1\" DateAndTime=\"1\">"
    "</tt:MaximumNumberOfOSDs><tt:Type>Text</tt:Type><tt:PositionOption>UpperLeft</tt:PositionOption>"
    "<tt:PositionOption>LowerLeft</tt:PositionOption><tt:PositionOption>Custom</tt:PositionOption>"
    "<tt:TextOption><tt:Type>Plain</tt:Type><tt:Type>Date</tt:Type><tt:Type>Time</tt:Type>"
    "<tt:Type>DateAndTime</tt:Type><tt:FontSizeRange><tt:Min>8</tt:Min><tt:Max>72</tt:Max></tt:FontSizeRange>"
    "<tt:DateFormat>MM/dd/yyyy</tt:DateFormat><tt:DateFormat>dd/MM/yyyy</tt:DateFormat>"
    "<tt:DateFormat>yyyy/MM/dd</tt:DateFormat><tt:DateFormat>yyyy-MM-dd</tt:DateFormat>"
    "<tt:TimeFormat>hh:mm:ss tt</tt:TimeFormat><tt:TimeFormat>HH:mm:ss</tt:TimeFormat>"
    "<tt:FontColor><tt:Color><tt:ColorspaceRange>" ONVIF_MINMAX("X") ONVIF_MINMAX("Y")
        ONVIF_MINMAX("Z") "<tt:Colorspace>" ONVIF_YCBCR
                          "</tt:Colorspace></tt:ColorspaceRange></tt:Color></tt:FontColor>"
                          "</tt:TextOption></trt:OSDOptions></trt:GetOSDOptionsResponse></SOAP-ENV:Body>";
#undef ONVIF_MINMAX

#define ONVIF_OSD_COLOR                                                                                                \
    "<tt:FontColor><tt:Color X=\"0.000000\" Y=\"0.000000\" Z=\"0.000000\" Colorspace=\"" ONVIF_YCBCR "\" />"           \
    "</tt:FontColor>"
// Two fixed overlays: date and time as OsdToken_101, the channel name as OsdToken_100. setosd
// searches requests for that second token, so the two places have to keep the same text.
const char* const GetOSDsResponseFormat =
    "<SOAP-ENV:Body><trt:GetOSDsResponse>"
    "<trt:OSDs token=\"OsdToken_101\"><tt:VideoSourceConfigurationToken>VideoSourceToken"
    "</tt:VideoSourceConfigurationToken><tt:Type>Text</tt:Type><tt:Position><tt:Type>Custom</tt:Type>"
    "<tt:Pos x=\"-1.000000\" y=\"0.888889\" /></tt:Position><tt:TextString><tt:Type>DateAndTime</tt:Type>"
    "<tt:DateFormat>yyyy/MM/dd</tt:DateFormat><tt:TimeFormat>HH:mm:ss</tt:TimeFormat>"
    "<tt:FontSize>32</tt:FontSize>" ONVIF_OSD_COLOR
    "<tt:Extension><tt:ChannelName>false</tt:ChannelName></tt:Extension></tt:TextString></trt:OSDs>"
    "<trt:OSDs token=\"OsdToken_100\"><tt:VideoSourceConfigurationToken>VideoSourceToken"
    "</tt:VideoSourceConfigurationToken><tt:Type>Text</tt:Type><tt:Position><tt:Type>Custom</tt:Type>"
    "<tt:Pos x=\"0.818182\" y=\"0.888889\" /></tt:Position><tt:TextString><tt:Type>Plain</tt:Type>"
    "<tt:FontSize>32</tt:FontSize>" ONVIF_OSD_COLOR "<tt:PlainText>%%channel_name%%</tt:PlainText>"
    "<tt:Extension><tt:ChannelName>true</tt:ChannelName></tt:Extension></tt:TextString></trt:OSDs>"
    "</trt:GetOSDsResponse></SOAP-ENV:Body>";
#undef ONVIF_OSD_COLOR
#undef ONVIF_YCBCR

const char* const GetMoveOptionsResponseFormat =
    "<SOAP-ENV:Body><timg:GetMoveOptionsResponse><timg:MoveOptions></timg:MoveOptions>"
    "</timg:GetMoveOptionsResponse></SOAP-ENV:Body>";

const char* const GetUsersResponse =
    "<SOAP-ENV:Body><tds:GetUsersResponse><tds:User><tt:Username>ravad</tt:Username>"
    "<tt:UserLevel>Administrator</tt:UserLevel></tds:User></tds:GetUsersResponse></SOAP-ENV:Body>";

// An empty value is possible: getstreamuri sends it when the stream has no RTSP.
const char* const GetStreamUriResponseFormat =
    "<SOAP-ENV:Body><trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>%s</tt:Uri>"
    "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
    "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse></SOAP-ENV:Body>";

// A SOAP 1.2 fault: the code, then up to two ONVIF subcodes ("ter:...",
// bound on the Fault element: EnvelopeB does not declare the prefix).
std::string fault_body(const char* code, const char* subcode, const char* detail, const char* reason) {
    // The arguments go in unescaped, so callers have to pass text that is already valid XML. With
    // both subcodes the second is nested inside the first: open reaches 2 and both end tags follow
    // the inner value.
    std::string body = "<SOAP-ENV:Body><SOAP-ENV:Fault xmlns:ter=\"http://www.onvif.org/ver10/error\"><SOAP-ENV:Code>"
                       "<SOAP-ENV:Value>";
    body += code;
    body += "</SOAP-ENV:Value>";
    int open = 0;
    for (const char* sub : {subcode, detail}) {
        // A null subcode ends the loop, so detail counts only together with subcode.
        if (!sub) break;
        body += "<SOAP-ENV:Subcode><SOAP-ENV:Value>";
        body += sub;
        body += "</SOAP-ENV:Value>";
        ++open;
    }
    while (open-- > 0) body += "</SOAP-ENV:Subcode>";
    body += "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">";
    body += reason;
    body += "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault></SOAP-ENV:Body>";
    return body;
}

// ---------------------------------------------------------------- filling

// Each "%s" in turn takes the next value (values are already escaped).
std::string fill_s(const char* tmpl, std::initializer_list<std::string> values) {
    std::string out;
    auto v = values.begin();
    for (const char* p = tmpl; *p; ++p) {
        // Once the values are used up, a further "%s" is copied as it stands. An inserted value is
        // never scanned again, so "%s" inside a value stays text.
        if (p[0] == '%' && p[1] == 's' && v != values.end()) {
            out += *v++;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

using placeholder = std::pair<const char*, std::string>;

// One pass over the template: a value is never searched for placeholders,
// and a placeholder the operation does not fill stays.
std::string fill_placeholders(const char* tmpl, const std::vector<placeholder>& values) {
    std::string out;
    const char* p = tmpl;
    while (*p) {
        const char* open = strstr(p, "%%");
        if (!open) {
            out += p;
            break;
        }
        out.append(p, (size_t)(open - p));
        const char* name = open + 2;
        const char* close = strstr(name, "%%");
        const placeholder* hit = nullptr;
        // Only a whole name between two markers counts: "index" matches "%%index%%" but not
        // "%%index2%%". There is no break: should a name be given twice, the last one wins.
        if (close)
            for (const placeholder& v : values)
                if (strlen(v.first) == (size_t)(close - name) && strncmp(v.first, name, (size_t)(close - name)) == 0)
                    hit = &v;
        if (hit) {
            out += hit->second;
            p = close + 2;
        } else {
            // Moving past just the opening marker makes the next round treat the closing one as an
            // opening one; the text behind it matches no name either, and so an unknown
            // placeholder comes out whole and the following ones are still found.
            out += "%%";
            p = name;
        }
    }
    return out;
}

std::string num(long long v) { return std::to_string(v); }

// ---------------------------------------------------------------- addresses

bool is_https_port(int port) {
    // A port counts as HTTPS only while HTTPS and that very port are both switched on; otherwise
    // the same number is taken for plain HTTP.
    return g_sys.https_enable && ((g_sys.https_port1_enable && port == (int)g_sys.https_port1) ||
                                  (g_sys.https_port2_enable && port == (int)g_sys.https_port2));
}

// Scheme, host and port of the web port the request came on.
std::string web_base_url(const std::string& address, int port) {
    // The default port of the scheme is left out: 443 on HTTPS or 80 on HTTP disappears, 8443 is
    // written behind the host.
    return is_https_port(port) ? url_base("https", address, port, 443) : url_base("http", address, port, 80);
}

// ---------------------------------------------------------------- calls

struct call {
    // The references belong to dispatch's caller, so a call must not outlive the dispatch that
    // made it. Operations append to reply and may set after; the rest is input.
    std::string& reply;
    const std::string& request;
    const std::string& address; // without the "::ffff:" prefix
    int port;
    onvif_after after;
};

// Appends and never clears: onvif_answer tells by the growth of reply whether an operation
// answered.
void answer(call& c, const std::string& body) {
    c.reply += EnvelopeB;
    c.reply += body;
    c.reply += EnvelopeE;
}

void save_settings() { onvif_effects_get().save_config(); }

const size_t k_text_limit = 128;     // the overlay text field's limit
const size_t k_hostname_limit = 253; // RFC 1123 names

// Empty or an RFC 1123 host name.
bool acceptable_hostname(const std::string& name) { return name.empty() || HostValidator().isValidDomain(name); }

// ---- device operations

void getcapabilities(call& c) {
    // Escaped once here, because fill_s inserts values as they are; the same base serves three
    // service addresses.
    std::string base = xml_replace(web_base_url(c.address, c.port));
    answer(c, fill_s(GetCapabilitiesResponseFormat, {base, base, base}));
}

void getdeviceinformation(call& c) {
    std::string serial = g_sys.lan[0].mac;
    // With virtual addresses the serial number follows the address that was reached, so clients
    // can tell the input groups apart as separate devices.
    if (g_sys.onvif_virtual_address_enable) serial = get_onvif_mac_by_ip(c.address);
    std::string plain;
    // The serial number is the MAC without colons: "00:1A:2B:3C:4D:5E" becomes "001A2B3C4D5E".
    for (char ch : serial)
        if (ch != ':') plain += ch;
    answer(c, fill_s(GetDeviceInformationResponseFormat, {k_firmware_version, xml_replace(plain)}));
}

void getnetworkprotocols(call& c) {
    answer(c, fill_s(GetNetworkProtocolsResponseFormat, {num(web_http_port()), num(rtsp_url_port())}));
}

void gethostname(call& c) {
    answer(c, fill_placeholders(GetHostnameResponseFormat, {{"hostname", xml_replace(g_sys.hostname)}}));
}

void getnetworkinterfaces(call& c) {
    answer(c, fill_s(GetNetworkInterfacesResponseFormat, {xml_replace(g_sys.lan[0].mac), xml_replace(c.address)}));
}

void getsystemdateandtime(call& c) {
    static const char* const local_names[6] = {"local_hour", "local_min", "local_sec",
                                               "local_year", "local_mon", "local_day"};
    static const char* const utc_names[6] = {"utc_hour", "utc_min", "utc_sec", "utc_year", "utc_mon", "utc_day"};
    // Read once, so local and UTC fields describe the same second.
    const time_t now = time(nullptr);
    std::vector<placeholder> values;
    // Fields of a broken-down time that cannot be formed stay unfilled.
    auto add = [&values](const char* const names[6], const struct tm& t) {
        // struct tm counts years from 1900 and months from 0: 125 and 0 become 2025 and 1. The
        // order has to match the two name arrays.
        const int parts[6] = {t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
        for (int i = 0; i < 6; ++i) values.emplace_back(names[i], num(parts[i]));
    };
    struct tm t;
    // Either conversion may fail on its own; then its six placeholders stay in the reply while the
    // other six are filled.
    if (localtime_r(&now, &t)) add(local_names, t);
    if (gmtime_r(&now, &t)) add(utc_names, t);
    values.emplace_back("tz", xml_replace(format_onvif_tz_text(get_sys_time_zone_minutes())));
    answer(c, fill_placeholders(GetSystemDateAndTimeResponseFormat, values));
}

void setsystemdateandtime(call& c) {
    // The time is set only from a Manual request whose six UTC fields are all
    // there and plausible; any other Manual request is told it set nothing.
    std::string type;
    size_t pos = 0, end = 0;
    bool manual = false;
    // Goes through the DateTimeType elements until one says Manual. pos then stands behind that
    // element, and the six numbers are sought from there on, so an Hour or Year in front of it is
    // not picked up.
    while (onvif_element_text(c.request, pos, "DateTimeType", type, &end)) {
        pos = end;
        if (type == "Manual") {
            manual = true;
            break;
        }
    }
    if (manual) {
        // Order of the search, not of the clock call: indices 3 to 5 are year, month and day and
        // are passed first below. get_number strips the angle brackets.
        const char* names[6] = {"<Hour>", "<Minute>", "<Second>", "<Year>", "<Month>", "<Day>"};
        long v[6];
        bool ok = true;
        for (int i = 0; i < 6 && ok; ++i) {
            bool found = false;
            v[i] = get_number(c.request, pos, names[i], &found);
            // The range is checked before the casts to int below. A missing or oversized field
            // ends the loop with later elements unset; !ok then keeps them from being read.
            ok = found && v[i] >= INT_MIN && v[i] <= INT_MAX;
        }
        if (!ok || !set_utc_clock({int(v[3]), int(v[4]), int(v[5]), int(v[0]), int(v[1]), int(v[2])}, __FILE__)) {
            answer(c, fault_body("SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:InvalidDateTime", "invalid date and time"));
            return;
        }
    }
    // Also reached without Manual, for instance with NTP: the request is acknowledged and the
    // clock left alone.
    answer(c, SetSystemDateAndTimeResponseFormat);
}

void getservices(call& c) {
    answer(c,
           fill_placeholders(GetServicesResponseFormat, {{"base_url", xml_replace(web_base_url(c.address, c.port))}}));
}

void getscopes(call& c) {
    answer(c, fill_placeholders(GetScopesResponseFormat, {{"hostname", xml_replace(g_sys.hostname)},
                                                          {"onvif_location", xml_replace(onvif_location_scope())}}));
}

std::string trim_blanks(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos) return std::string();
    size_t e = text.find_last_not_of(blanks);
    return text.substr(b, e - b + 1);
}

// Works in two phases: the loop collects the last acceptable name and location, then both are
// compared with the settings. So several scopes in one request cause at most one change each and
// one save together.
void setscopes(call& c) {
    size_t pos = c.request.find("SetScopes");
    bool have_name = false, have_location = false;
    std::string name, location, raw;
    size_t end = 0;
    // "Scopes" inside "SetScopes" is not found as an element, because the character before it is
    // neither "<" nor ":".
    while (pos != std::string::npos && onvif_element_text(c.request, pos, "Scopes", raw, &end)) {
        // Each search starts behind the previous element; without this the first scope would be
        // found forever.
        pos = end;
        std::string scope;
        // The text is rid of outer blanks and entities before the prefix test. A refused scope is
        // skipped and the others still count.
        if (!onvif_text_value(trim_blanks(raw), 1024, scope)) {
            log_warn_c(__FILE__, "SetScopes: scope refused");
            continue;
        }
        static const std::string k_name = "odm:name:", k_location = "odm:location:";
        if (scope.compare(0, k_name.size(), k_name) == 0) {
            // "odm:name:lobby" gives "lobby"; "odm:name:" alone gives an empty name, which is
            // accepted and clears the host name.
            std::string v = scope.substr(k_name.size());
            if (acceptable_hostname(v)) {
                name = v;
                have_name = true;
            } else {
                log_warn_c(__FILE__, "SetScopes: host name refused");
            }
        } else if (scope.compare(0, k_location.size(), k_location) == 0) {
            std::string v = scope.substr(k_location.size());
            if (v.size() <= k_text_limit) {
                location = v;
                have_location = true;
            } else {
                log_warn_c(__FILE__, "SetScopes: location refused");
            }
        }
    }
    bool changed = false;
    // have_name is needed because an empty name is a valid request, different from no name at all.
    if (have_name && g_sys.hostname != name) {
        g_sys.hostname = name;
        log_info_c(__FILE__, "hostname set to \"%s\"", name.c_str());
        changed = true;
    }
    if (have_location) {
        // Replaced before the comparison, so sending an empty location twice saves only once.
        if (location.empty()) location = k_default_location;
        if (g_sys.onvif_location != location) {
            g_sys.onvif_location = location;
            log_info_c(__FILE__, "onvif_location set to \"%s\"", location.c_str());
            changed = true;
        }
    }
    if (changed) save_settings();
    answer(c, SetScopesResponseFormat);
}

void systemreboot(call& c) {
    // Only the answer and a wish: the reboot is left to the caller, so the reply can be sent
    // before the device goes down.
    answer(c, SystemRebootResponseFormat);
    c.after = onvif_after::reboot;
}

void getdns(call& c) { answer(c, GetDNSResponseFormat); }

void sethostname(call& c) {
    // Starting at the operation name skips Name elements in front of it, such as one in the SOAP
    // header.
    size_t p = c.request.find("SetHostname");
    std::string raw, name;
    if (p != std::string::npos && onvif_element_text(c.request, p, "Name", raw)) {
        // The entities are decoded first, so the host name rules judge the text that would be
        // stored.
        if (!onvif_text_value(raw, k_hostname_limit, name) || !acceptable_hostname(name)) {
            log_warn_c(__FILE__, "SetHostname: host name refused");
        } else if (g_sys.hostname != name) {
            g_sys.hostname = name;
            log_info_c(__FILE__, "hostname set to \"%s\"", name.c_str());
            save_settings();
        }
    }
    answer(c, SetHostnameFormat);
}

// ---- media operations

bool offered(int group, int stream) {
    // A stream is offered only when it is both encoded and published over RTSP; the profile and
    // video encoder lists use this same test.
    const stream_par& s = g_group[group].stream[stream];
    return s.venc_enable && s.rtsp_enable;
}

// Audio rate R of a group.
unsigned audio_rate(int group) {
    const group_par& g = g_group[group];
    // The 8k switch overrides the configured rate, and a rate of 0 counts as not set; both lead to
    // 8000.
    if (g.rtsp_g711_8k) return 8000;
    return g.aenc_samplerate ? g.aenc_samplerate : 8000;
}

// n numbers the streams of all groups, four to a group: 6 is group 1, stream 2. Callers have to
// keep it within 0 to 15, because it indexes the arrays directly.
std::string filled_profile(int n) {
    const stream_par& s = g_group[n / 4].stream[n % 4];
    unsigned r = audio_rate(n / 4);
    // The bitrate assumes eight bits per sample: 8000 samples give 64000. The names have to match
    // the placeholders in ProfileTemplate.
    return fill_placeholders(ProfileTemplate, {{"video_width", num(s.venc_width)},
                                               {"video_height", num(s.venc_height)},
                                               {"video_framerate", num(s.venc_framerate)},
                                               {"audio_samplerate", num(r)},
                                               {"audio_bitrate", num((long long)r * 8)},
                                               {"index", num(n)}});
}

// tmpl is one of the two video configuration templates; their placeholders are those of the
// profile without the audio ones.
std::string filled_video_configuration(const char* tmpl, int n) {
    const stream_par& s = g_group[n / 4].stream[n % 4];
    return fill_placeholders(tmpl, {{"video_width", num(s.venc_width)},
                                    {"video_height", num(s.venc_height)},
                                    {"video_framerate", num(s.venc_framerate)},
                                    {"index", num(n)}});
}

// For replies put together piece by piece: end_body has to follow with the same response name, or
// the XML does not close properly.
void begin_body(call& c, const char* response) {
    c.reply += EnvelopeB;
    c.reply += "<SOAP-ENV:Body><";
    c.reply += response;
    c.reply += ">";
}

void end_body(call& c, const char* response) {
    c.reply += "</";
    c.reply += response;
    c.reply += "></SOAP-ENV:Body>";
    c.reply += EnvelopeE;
}

// The token written here is what getprofile and getstreamuri read back with the stem "QProfile";
// the two sides must keep the same spelling.
std::string profile_element(const char* element, int n) {
    return std::string("<") + element + " fixed=\"true\" token=\"QProfile" + num(n) + "\">" + filled_profile(n) + "</" +
           element + ">";
}

void getprofiles(call& c) {
    begin_body(c, "trt:GetProfilesResponse");
    // Four groups of four streams. When none is offered the response is an empty list, not a
    // fault.
    for (int n = 0; n < 16; ++n)
        if (offered(n / 4, n % 4)) c.reply += profile_element("trt:Profiles", n);
    end_body(c, "trt:GetProfilesResponse");
}

void no_profile(call& c) {
    answer(c, fault_body("SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoProfile", "The profile does not exist"));
}

void getprofile(call& c) {
    int n = onvif_token_number(c.request, "QProfile");
    // n < 0 is tested first: with -1 the remainder would be -1 and index in front of the array.
    if (n < 0 || !offered(n / 4, n % 4)) return no_profile(c);
    begin_body(c, "trt:GetProfileResponse");
    c.reply += profile_element("trt:Profile", n);
    end_body(c, "trt:GetProfileResponse");
}

void getstreamuri(call& c) {
    int n = onvif_token_number(c.request, "QProfile");
    if (n < 0) return no_profile(c);
    // With virtual addresses the reached address picks the group and the token only the stream:
    // token 1 on the address of pool entry 2 means group 2, stream 1. An unknown address falls
    // back to group 0.
    int group = g_sys.onvif_virtual_address_enable ? find_onvif_group_by_ip(c.address) : n / 4;
    const stream_par& s = g_group[group].stream[n % 4];
    std::string uri;
    // Without RTSP the reply carries an empty address instead of a fault. Port 554 is the RTSP
    // default and is left out.
    if (s.rtsp_enable) uri = url_base("rtsp", c.address, rtsp_url_port(), 554) + s.rtsp_uri.get();
    // The path can hold characters such as "&", so the whole address is escaped at the end.
    answer(c, fill_s(GetStreamUriResponseFormat, {xml_replace(uri)}));
}

void getaudioencoderconfigurationoptions(call& c) { answer(c, GetAudioEncoderConfigurationOptionsResponseFormat); }
void getvideoencoderconfigurationoptions(call& c) { answer(c, GetVideoEncoderConfigurationOptionsResponseFormat); }

void getaudioencoderconfigurations(call& c) {
    begin_body(c, "trt:GetAudioEncoderConfigurationsResponse");
    c.reply += AudioConfigurationsTemplate;
    end_body(c, "trt:GetAudioEncoderConfigurationsResponse");
}

void getvideoencoderconfigurations(call& c) {
    begin_body(c, "trt:GetVideoEncoderConfigurationsResponse");
    for (int n = 0; n < 16; ++n)
        if (offered(n / 4, n % 4)) c.reply += filled_video_configuration(VideoConfigurationsTemplate, n);
    end_body(c, "trt:GetVideoEncoderConfigurationsResponse");
}

void getaudioencoderconfiguration(call& c) {
    begin_body(c, "trt:GetAudioEncoderConfigurationResponse");
    c.reply += AudioConfigurationTemplate;
    end_body(c, "trt:GetAudioEncoderConfigurationResponse");
}

void getvideoencoderconfiguration(call& c) {
    // Needs only a number from 0 to 15; unlike getprofile it also describes a stream that is
    // switched off.
    int n = onvif_token_number(c.request, "QVEncoderToken");
    if (n < 0)
        return answer(
            c, fault_body("SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoConfig", "The configuration does not exist"));
    begin_body(c, "trt:GetVideoEncoderConfigurationResponse");
    c.reply += filled_video_configuration(VideoConfigurationTemplate, n);
    end_body(c, "trt:GetVideoEncoderConfigurationResponse");
}

void getaudiosourceconfigurations(call& c) { answer(c, GetAudioSourceConfigurationsResponseFormat); }

// The replies show a single video source, so the capture size of group 0 stands for it whatever
// address was reached.
void video_source_answer(call& c, const char* tmpl) {
    answer(c, fill_placeholders(tmpl, {{"video_width", num(g_group[0].vi_cap_width)},
                                       {"video_height", num(g_group[0].vi_cap_height)}}));
}

void getvideosourceconfigurations(call& c) { video_source_answer(c, GetVideoSourceConfigurationsResponseFormat); }
void getvideosourceconfiguration(call& c) { video_source_answer(c, GetVideoSourceConfigurationResponseFormat); }

void getvideosources(call& c) {
    answer(c, fill_placeholders(GetVideoSourcesResponseFormat, {{"video_fps", num(g_group[0].vi_cap_framerate)},
                                                                {"video_width", num(g_group[0].vi_cap_width)},
                                                                {"video_height", num(g_group[0].vi_cap_height)}}));
}

void getosdoptions(call& c) { answer(c, GetOSDOptionsResponseFormat); }

void getosds(call& c) {
    answer(c,
           fill_placeholders(GetOSDsResponseFormat, {{"channel_name", xml_replace(g_group[0].stream[0].osd[1].txt)}}));
}

void setosd(call& c) {
    std::string raw, text;
    // Only the channel name can be changed: a request for another overlay or without PlainText is
    // acknowledged and changes nothing.
    if (c.request.find("OsdToken_100") != std::string::npos && onvif_element_text(c.request, 0, "PlainText", raw)) {
        safe_text& stored = g_group[0].stream[0].osd[1].txt;
        if (!onvif_text_value(raw, k_text_limit, text)) {
            log_warn_c(__FILE__, "SetOSD: text refused");
        } else if (stored != text) {
            // The new text has to be stored before the settings are saved; stop_get_stream runs
            // last, and only when the text really changed.
            stored = text;
            log_info_c(__FILE__, "overlay text set to \"%s\"", text.c_str());
            save_settings();
            onvif_effects_get().stop_get_stream();
        }
    }
    begin_body(c, "tds:SetOSDResponse");
    end_body(c, "tds:SetOSDResponse");
}

void getusers(call& c) {
    c.reply += EnvelopeB;
    c.reply += EnvelopeH;
    c.reply += GetUsersResponse;
    c.reply += EnvelopeE;
}

void getmoveoptions(call& c) { answer(c, GetMoveOptionsResponseFormat); }

// ---------------------------------------------------------------- tables

enum class access { get, open, set };

// One operation: the text searched for in the request, the function that answers, and the kind
// that the login rules use. dispatch ignores kind, so a wrong one changes only who may call the
// operation.
struct op_row {
    const char* name;
    void (*run)(call&);
    access kind;
};

// Where one name contains another, the longer stands first.
const op_row device_rows[] = {
    {"GetCapabilities", getcapabilities, access::get},
    {"GetDeviceInformation", getdeviceinformation, access::get},
    {"GetNetworkProtocols", getnetworkprotocols, access::get},
    {"GetHostname", gethostname, access::get},
    {"GetNetworkInterfaces", getnetworkinterfaces, access::get},
    {"GetSystemDateAndTime", getsystemdateandtime, access::open},
    {"SetSystemDateAndTime", setsystemdateandtime, access::set},
    {"GetServices", getservices, access::get},
    {"GetScopes", getscopes, access::get},
    {"SetScopes", setscopes, access::set},
    {"SystemReboot", systemreboot, access::set},
    {"GetDNS", getdns, access::get},
};
// Searched only when no device row occurs in the request, like media_tail after media_rows.
const op_row device_tail[] = {{"SetHostname", sethostname, access::set}};

// With GetProfile before GetProfiles, a request for the list would run getprofile, find no token
// and answer with the NoProfile fault. The same holds for the encoder and source configurations,
// whose plural and Options names contain the singular.
const op_row media_rows[] = {
    {"GetProfiles", getprofiles, access::get},
    {"GetProfile", getprofile, access::get},
    {"GetStreamUri", getstreamuri, access::get},
    {"GetAudioEncoderConfigurationOptions", getaudioencoderconfigurationoptions, access::get},
    {"GetVideoEncoderConfigurationOptions", getvideoencoderconfigurationoptions, access::get},
    {"GetAudioEncoderConfigurations", getaudioencoderconfigurations, access::get},
    {"GetVideoEncoderConfigurations", getvideoencoderconfigurations, access::get},
    {"GetAudioEncoderConfiguration", getaudioencoderconfiguration, access::get},
    {"GetVideoEncoderConfiguration", getvideoencoderconfiguration, access::get},
    {"GetAudioSourceConfigurations", getaudiosourceconfigurations, access::get},
    {"GetVideoSourceConfigurations", getvideosourceconfigurations, access::get},
    {"GetVideoSourceConfiguration", getvideosourceconfiguration, access::get},
    {"GetVideoSources", getvideosources, access::get},
    {"GetOSDOptions", getosdoptions, access::get},
    {"GetOSDs", getosds, access::get},
};
// Not exclusive: both run when both occur.
const op_row media_tail[] = {{"SetOSD", setosd, access::set}, {"GetUsers", getusers, access::get}};

const op_row other_rows[] = {{"GetMoveOptions", getmoveoptions, access::get}};

// In rows the first match wins and ends the search; tail is tried only when rows gave nothing, and
// there several may match.
struct table_def {
    const op_row* rows;
    size_t n_rows;
    const op_row* tail;
    size_t n_tail;
    const char* log_name;
    bool log_info;
};

const table_def& table_of(onvif_table t) {
    static const table_def device = {device_rows,
                                     sizeof device_rows / sizeof device_rows[0],
                                     device_tail,
                                     sizeof device_tail / sizeof device_tail[0],
                                     "onvif_device_service",
                                     true};
    static const table_def media = {media_rows,    sizeof media_rows / sizeof media_rows[0],
                                    media_tail,    sizeof media_tail / sizeof media_tail[0],
                                    "onvif_media", true};
    // The count is written out here: a second row in other_rows is not seen until the 1 is raised.
    static const table_def other = {other_rows, 1, nullptr, 0, "onvif_other", false};
    return t == onvif_table::device ? device : t == onvif_table::media ? media : other;
}

bool declares_dtd(const std::string& request) {
    // Looks at the whole text, comments included, and with case, as these XML keywords are upper
    // case. With declarations refused, no request can define entities, so decode_entity needs to
    // know only the predefined ones.
    return request.find("<!DOCTYPE") != std::string::npos || request.find("<!ENTITY") != std::string::npos;
}

// The operations a table runs for a request, in order; `exclusive` tells
// whether a row of the exclusive part matched.
struct selection {
    // Two slots are enough for one exclusive row or for both rows of media_tail; a longer tail
    // needs a larger array, since select_ops doesn't check.
    const op_row* ops[2] = {nullptr, nullptr};
    int count = 0;
    bool exclusive = false;
};

// Shared by dispatch, onvif_changes_device and onvif_needs_login, so all three see the same
// operations for the same text. The first row in table order wins, wherever its name stands in the
// request.
selection select_ops(onvif_table t, const std::string& request) {
    selection s;
    if (declares_dtd(request)) return s;
    const table_def& def = table_of(t);
    for (size_t i = 0; i < def.n_rows; ++i)
        if (request.find(def.rows[i].name) != std::string::npos) {
            s.ops[s.count++] = &def.rows[i];
            s.exclusive = true;
            return s;
        }
    for (size_t i = 0; i < def.n_tail; ++i)
        if (request.find(def.tail[i].name) != std::string::npos) s.ops[s.count++] = &def.tail[i];
    return s;
}

onvif_after dispatch(onvif_table t, std::string& reply, const std::string& request, std::string& address, int port) {
    static const std::string mapped = "::ffff:";
    // Changes the caller's string, so onvif_answer's second dispatch, and the caller afterwards,
    // see the short form. The address pool holds plain IPv4 text, and the prefix would keep a
    // lookup from matching.
    if (address.compare(0, mapped.size(), mapped) == 0) address.erase(0, mapped.size());
    if (declares_dtd(request)) {
        log_warn_c(__FILE__, "request with a document type declaration refused");
        // The fault makes the reply grow, so onvif_answer neither asks the media table nor adds
        // its own fault.
        reply +=
            std::string(EnvelopeB) +
            fault_body("SOAP-ENV:Sender", nullptr, nullptr, "A SOAP message carries no document type declaration") +
            EnvelopeE;
        return onvif_after::nothing;
    }
    call c{reply, request, address, port, onvif_after::nothing};
    selection s = select_ops(t, request);
    for (int i = 0; i < s.count; ++i) s.ops[i]->run(c);
    if (!s.exclusive) {
        const table_def& def = table_of(t);
        if (def.log_info)
            log_info_c(__FILE__, "%s", def.log_name);
        else
            log_debug_c(__FILE__, "%s", def.log_name);
    }
    return c.after;
}

// ---------------------------------------------------------------- WS-Security

// Base64 of the SHA-1 over nonce bytes, creation text and password.
std::string password_digest(const std::string& nonce, const std::string& created, const std::string& password) {
    // nonce has to be the decoded bytes, not the Base64 text; the three parts are joined without a
    // separator, as the WS-Security password digest demands.
    std::string text = nonce + created + password;
    unsigned char digest[20];
    sha1_hash(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    char b64[64];
    // Goes in as the buffer size and comes back as the length: 20 bytes make 28 characters.
    int b64_len = (int)sizeof b64;
    if (base64_encode(digest, 20, b64, &b64_len) != 0) {
        printf("base64_encode failed sha1_out\n");
        return std::string();
    }
    return std::string(b64, (size_t)b64_len);
}

// Comparison whose time depends on the lengths only.
bool equal_constant_time(const std::string& a, const std::string& b) {
    // Unequal lengths start with 1, and OR can only add bits, so the result can't return to 0.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

bool digits(const std::string& s, size_t from, size_t n) {
    // Checked before a character is read, so parse_created can ask for positions behind the end.
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+00:00)" as seconds since the epoch.
bool parse_created(const std::string& s, time_t& out) {
    // 20 is the shortest form, 19 characters and "Z". The length is tested before the single
    // characters are indexed, so the order of these conditions has to stay.
    if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
        s[10] != 'T' || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
        return false;
    size_t p = 19;
    if (s[p] == '.') {
        // The fraction is skipped, not rounded in: "12:00:00.9Z" counts as 12:00:00. A point
        // without digits is refused.
        size_t q = p + 1;
        while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
        if (q == p + 1) return false;
        p = q;
    }
    std::string zone = s.substr(p);
    if (zone != "Z" && zone != "+00:00") return false;
    struct tm t = {};
    t.tm_year = std::stoi(s.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(s.substr(5, 2)) - 1;
    t.tm_mday = std::stoi(s.substr(8, 2));
    t.tm_hour = std::stoi(s.substr(11, 2));
    t.tm_min = std::stoi(s.substr(14, 2));
    t.tm_sec = std::stoi(s.substr(17, 2));
    // Needed because timegm would quietly turn month 13 into January of the next year. Second 60
    // is let through as a leap second.
    if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
        return false;
    out = timegm(&t);
    return true;
}

// Tokens that passed in the last 10 minutes (at most 4096: the oldest goes
// first), each as its creation time and decoded nonce bytes. The pair, not
// the nonce alone: clients keep one nonce for a session and sign each
// request with a new creation time, and a new time needs the password.
class nonce_memory {
public:
    // False when the token is still remembered; otherwise remembers it.
    bool first_use(const std::string& nonce) {
        // Steady time: setting the clock neither ages the entries nor keeps them longer.
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(lock_);
        // Entries leave from the oldest end until the rest is young enough and one place is free:
        // with 4096 stored, one goes before the next comes in.
        while (!order_.empty() && (now - order_.front().second > k_window || order_.size() >= k_capacity)) {
            seen_.erase(order_.front().first);
            order_.pop_front();
        }
        // A repeat doesn't renew the entry, so its 10 minutes run from the first use.
        if (!seen_.insert(nonce).second) return false;
        order_.emplace_back(nonce, now);
        return true;
    }

private:
    static constexpr size_t k_capacity = 4096;
    // Must not be shorter than twice k_created_skew_s: a token dated 300 s ahead passes the time
    // test for 600 s, and it has to be remembered that long.
    static constexpr std::chrono::minutes k_window{10};
    // Guards order_ and seen_, which have to hold the same tokens.
    std::mutex lock_;
    // In order of arrival, so the front is the oldest and expiry never has to search.
    std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> order_;
    std::unordered_set<std::string> seen_;
};

nonce_memory& nonces() {
    // One memory for all requests; with one per caller a token could be used once in each.
    static nonce_memory m;
    return m;
}

const long k_created_skew_s = 300;

// ---------------------------------------------------------------- text helpers

bool name_char(char ch) {
    // The characters taken as part of a namespace prefix when onvif_element_text walks back from a
    // name; anything else ends the walk.
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' ||
           ch == '.';
}

// The lead byte carries the length, the following ones six bits each: U+00E9 becomes C3 A9, U+20AC
// becomes E2 82 AC. cp has to be valid already; decode_entity sees to that.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// "&name;" at `text[i]` (without "&" and ";"): false for anything but the
// five predefined entities and character references of valid code points.
bool decode_entity(const std::string& entity, std::string& out) {
    static const std::pair<const char*, char> named[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& e : named)
        if (entity == e.first) {
            out += e.second;
            return true;
        }
    if (entity.size() < 2 || entity[0] != '#') return false;
    bool hex = entity[1] == 'x';
    size_t start = hex ? 2 : 1;
    // One to eight digits: even FFFFFFFF fits 32 bits, so cp can't overflow before the range test.
    if (start >= entity.size() || entity.size() - start > 8) return false;
    unsigned long cp = 0;
    for (size_t i = start; i < entity.size(); ++i) {
        char ch = entity[i];
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (hex && ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (hex && ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            return false;
        cp = cp * (hex ? 16 : 10) + (unsigned long)d;
    }
    // Zero and the surrogates D800 to DFFF are not XML characters.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    append_utf8(out, cp);
    return true;
}

} // namespace

// ---------------------------------------------------------------- entry points

onvif_after onvif_device_service(std::string& reply, const std::string& request, std::string& address, int port) {
    return dispatch(onvif_table::device, reply, request, address, port);
}

onvif_after onvif_media(std::string& reply, const std::string& request, std::string& address, int port) {
    return dispatch(onvif_table::media, reply, request, address, port);
}

onvif_after onvif_other(std::string& reply, const std::string& request, std::string& address, int port) {
    return dispatch(onvif_table::other, reply, request, address, port);
}

onvif_after onvif_answer(onvif_table table, std::string& reply, const std::string& request, std::string& address,
                         int port) {
    // The reply may already hold text, so growth, not emptiness, shows whether an operation
    // answered.
    const size_t before = reply.size();
    onvif_after after = onvif_after::nothing;
    if (table == onvif_table::media) {
        after = onvif_media(reply, request, address, port);
    } else if (table == onvif_table::other) {
        after = onvif_other(reply, request, address, port);
    } else {
        after = onvif_device_service(reply, request, address, port);
        // The device page also serves media operations, but only when the device table gave no
        // answer; a request naming both kinds gets the device reply.
        if (reply.size() == before) after = onvif_media(reply, request, address, port);
    }
    // A client must tell an operation this page does not serve from success.
    if (reply.size() == before)
        reply += std::string(EnvelopeB) +
                 fault_body("SOAP-ENV:Receiver", "ter:ActionNotSupported", nullptr, "Optional Action Not Implemented") +
                 EnvelopeE;
    return after;
}

int onvif_http_status(const std::string& reply) {
    const size_t fault = reply.find("<SOAP-ENV:Fault");
    if (fault == std::string::npos) return 200;
    // Only a Sender code behind the fault start counts: a client's mistake gives 400, anything
    // else, such as an operation not served, 500.
    return reply.find("<SOAP-ENV:Value>SOAP-ENV:Sender<", fault) != std::string::npos ? 400 : 500;
}

bool onvif_changes_device(onvif_table table, const std::string& request) {
    selection s = select_ops(table, request);
    // Follows onvif_answer, where an unanswered device request goes on to the media table. Without
    // it SetOSD sent to the device page would count as a read.
    if (s.count == 0 && table == onvif_table::device) s = select_ops(onvif_table::media, request);
    for (int i = 0; i < s.count; ++i)
        if (s.ops[i]->kind == access::set) return true;
    return false;
}

bool onvif_needs_login(onvif_table table, const std::string& request) {
    // Changes need a login even when onvif_password_enable is off.
    if (onvif_changes_device(table, request)) return true;
    selection s = select_ops(table, request);
    if (s.count == 0 && table == onvif_table::device) s = select_ops(onvif_table::media, request);
    // GetSystemDateAndTime stays open because a client needs the device's clock to date its token.
    // It has to be the only operation selected.
    if (s.count == 1 && s.ops[0]->kind == access::open) return false;
    // Requests that match no operation also end here and follow the setting.
    return g_sys.onvif_password_enable != 0;
}

// ---- WS-Security

bool onvif_username_token(const std::string& request, onvif_token& token) {
    // Cleared first, so a failed call leaves no values of an earlier request behind.
    token = onvif_token();
    if (declares_dtd(request)) return false;
    std::string scope;
    // Keeps to the token when there is one, so a Username or Password elsewhere in the request
    // isn't taken. Without the element the whole request is searched.
    if (!onvif_element_text(request, 0, "UsernameToken", scope)) scope = request;
    const std::pair<const char*, std::string*> parts[] = {{"Username", &token.username},
                                                          {"Password", &token.password},
                                                          {"Nonce", &token.nonce},
                                                          {"Created", &token.created}};
    for (const auto& p : parts) {
        std::string raw;
        // A field that is missing or refused stays empty, as onvif_text_value writes only on
        // success. The test below covers nonce and creation time; an empty name or password digest
        // is refused by onvif_digest_check_login.
        if (onvif_element_text(scope, 0, p.first, raw)) onvif_text_value(trim_blanks(raw), 8192, *p.second);
    }
    return !token.nonce.empty() && !token.created.empty();
}

bool onvif_digest_check(const std::string& user, const std::string& nonce, const std::string& created,
                        const std::string& password_digest_text, bool repeat_ok) {
    return onvif_digest_check_login(g_sys.html_username, g_sys.html_password, user, nonce, created,
                                    password_digest_text, repeat_ok);
}

bool onvif_digest_check_login(const std::string& login, const std::string& login_password, const std::string& user,
                              const std::string& nonce, const std::string& created,
                              const std::string& password_digest_text, bool repeat_ok) {
    if (nonce.empty() || created.empty() || password_digest_text.empty()) return false;
    // Without a configured user name nobody gets in, not even with an empty one.
    if (login.empty() || !equal_constant_time(user, login)) return false;
    // Room for 4096 decoded bytes; raw_len goes in as that size and comes back as the number
    // written.
    std::vector<unsigned char> raw(4096);
    int raw_len = (int)raw.size();
    if (base64_decode(nonce.data(), (int)nonce.size(), raw.data(), &raw_len) != 0) {
        // The nonce is the sender's text: it is shortened and control characters are replaced
        // before it is printed.
        std::string shown = nonce.substr(0, 128);
        for (char& ch : shown)
            if ((unsigned char)ch < 0x20 || ch == 0x7F) ch = '?';
        printf("base64_decode failed %s\n", shown.c_str());
        return false;
    }
    // Built with its length, because the bytes may contain zeros.
    const std::string nonce_bytes(reinterpret_cast<char*>(raw.data()), (size_t)raw_len);
    const std::string expected = password_digest(nonce_bytes, created, login_password);
    if (expected.empty() || !equal_constant_time(password_digest_text, expected)) return false;
    // While the clock has not been confirmed, creation times can't be compared, and only digest
    // and repetition are tested.
    if (clock_is_valid()) {
        time_t when = 0;
        bool parsed = parse_created(created, when);
        long off = parsed ? (long)(time(nullptr) - when) : 0;
        // 300 s pass in both directions, 301 don't; a time that can't be read is refused.
        if (!parsed || off > k_created_skew_s || off < -k_created_skew_s) {
            log_warn_c(__FILE__, "UsernameToken refused: creation time not within 5 minutes");
            return false;
        }
    }
    // Comes last, so only tokens with a right digest fill the memory. It also runs when repeat_ok
    // is set: a token first used for reading is then known, and a later change with it is refused.
    // The line break keeps time and nonce apart in the joined key.
    if (!nonces().first_use(created + '\n' + nonce_bytes) && !repeat_ok) {
        log_warn_c(__FILE__, "UsernameToken refused: token already used");
        return false;
    }
    return true;
}

bool onvif_request_login(const std::string& request) {
    onvif_token t;
    if (!onvif_username_token(request, t)) return false;
    // The table isn't known here, so both are asked: a token for a change has to be new, one for
    // reading may be repeated.
    const bool changes =
        onvif_changes_device(onvif_table::device, request) || onvif_changes_device(onvif_table::media, request);
    return onvif_digest_check(t.username, t.nonce, t.created, t.password, !changes);
}

// ---- request text

bool onvif_element_text(const std::string& text, size_t from, const std::string& local_name, std::string& value,
                        size_t* end) {
    if (local_name.empty()) return false;
    // Looks at each occurrence of the name and tells by its surroundings whether it is a start
    // tag. The first one that is decides the result; value is the raw text up to its end tag,
    // entities not decoded.
    for (size_t pos = text.find(local_name, from); pos != std::string::npos; pos = text.find(local_name, pos + 1)) {
        size_t after = pos + local_name.size();
        if (after >= text.size()) return false;
        char next = text[after];
        // The character behind must end the name: "Name" in "<Names>" or "<Name2>" is passed over.
        if (next != '>' && next != '/' && next != ' ' && next != '\t' && next != '\r' && next != '\n') continue;
        // "<name" or "<prefix:name", the start tag beginning at or after `from`.
        size_t lt;
        if (pos >= 1 && text[pos - 1] == '<') {
            lt = pos - 1;
        } else if (pos >= 3 && text[pos - 1] == ':') {
            // Walks back over the prefix: for "<tt:Name>" q stops at the first "t", behind the
            // "<". An empty prefix fails, and so does "</tt:Name>", where a slash stands before
            // it.
            size_t q = pos - 1;
            while (q > 0 && name_char(text[q - 1])) --q;
            if (q == pos - 1 || q == 0 || text[q - 1] != '<') continue;
            lt = q - 1;
        } else {
            continue;
        }
        // The name may lie behind from while its "<" or prefix lies before it.
        if (lt < from) continue;
        // End of the start tag, quotes honoured.
        size_t gt = after;
        // A ">" within an attribute value, as in a="x>y", doesn't end the tag.
        char quote = 0;
        for (; gt < text.size(); ++gt) {
            char ch = text[gt];
            if (quote) {
                if (ch == quote) quote = 0;
            } else if (ch == '"' || ch == '\'') {
                quote = ch;
            } else if (ch == '>') {
                break;
            }
        }
        if (gt >= text.size()) return false;
        // "<Name/>" is a hit with an empty value.
        if (text[gt - 1] == '/') {
            value.clear();
            if (end) *end = gt + 1;
            return true;
        }
        // Repeats prefix and name as written in the start tag, "</tt:Name" for "<tt:Name>"; an end
        // tag with another prefix doesn't count.
        const std::string closing = "</" + text.substr(lt + 1, after - lt - 1);
        for (size_t c = text.find(closing, gt + 1); c != std::string::npos; c = text.find(closing, c + 1)) {
            // Blanks may stand before ">"; anything else means a longer name, such as
            // "</tt:Names>", and the search goes on. The first end tag that fits closes the value;
            // nesting isn't counted.
            size_t k = c + closing.size();
            while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) ++k;
            if (k < text.size() && text[k] == '>') {
                value = text.substr(gt + 1, c - gt - 1);
                if (end) *end = k + 1;
                return true;
            }
        }
        return false; // no end tag: no value
    }
    return false;
}

std::string get_node_string(const std::string& text, size_t from, const std::string& name, bool* found) {
    // Only the part behind the last colon counts, so "tt:Hour" also finds "Hour" with another
    // prefix.
    size_t colon = name.rfind(':');
    std::string value;
    bool ok = onvif_element_text(text, from, colon == std::string::npos ? name : name.substr(colon + 1), value);
    // Tells a missing element from an empty one, since both return an empty text.
    if (found) *found = ok;
    return ok ? value : std::string();
}

long get_number(const std::string& text, size_t from, const std::string& tag, bool* found) {
    std::string name = tag;
    if (!name.empty() && name.front() == '<') name.erase(0, 1);
    if (!name.empty() && name.back() == '>') name.pop_back();
    bool ok = false;
    std::string value = get_node_string(text, from, name, &ok);
    if (found) *found = ok;
    if (!ok || value.empty()) return 0;
    // Text behind the number is ignored and text without a number gives 0, with found still true;
    // a caller that needs the difference has to look at the text.
    return strtol(value.c_str(), nullptr, 10);
}

bool onvif_text_value(const std::string& content, size_t max_bytes, std::string& out) {
    // Collected apart from out, so a refusal leaves the caller's text as it was.
    std::string v;
    for (size_t i = 0; i < content.size();) {
        char ch = content[i];
        // A "<" means child elements or a comment, not plain text.
        if (ch == '<') return false;
        if (ch != '&') {
            v += ch;
            ++i;
            continue;
        }
        size_t semi = content.find(';', i);
        // The longest reference decode_entity takes is "#x" with eight digits, which puts the
        // semicolon 11 places behind "&"; a farther one belongs to other text.
        if (semi == std::string::npos || semi - i > 12) return false;
        if (!decode_entity(content.substr(i + 1, semi - i - 1), v)) return false;
        i = semi + 1;
        if (v.size() > max_bytes) return false;
    }
    // The limit is in decoded bytes: "A&amp;B" counts 3. The text rules come last, so they also
    // see characters that arrived as references.
    if (v.size() > max_bytes || !is_valid_setting_text(v)) return false;
    out = v;
    return true;
}

// Reads one or two digits behind the first occurrence of stem: QProfile7 and QProfile12 give 7 and
// 12, QProfile16 gives -1. The upper limit is what lets callers split the number into n / 4 and n
// % 4 within four groups of four.
int onvif_token_number(const std::string& request, const char* stem) {
    size_t p = request.find(stem);
    if (p == std::string::npos) return -1;
    std::string two = request.substr(p + strlen(stem), 2);
    // A one-digit token brings its closing quote along as second character.
    if (two.size() == 2 && two[1] == '"') two.erase(1);
    if (two.empty() || two[0] < '0' || two[0] > '9') return -1;
    int n = two[0] - '0';
    if (two.size() == 2 && two[1] >= '0' && two[1] <= '9') n = n * 10 + (two[1] - '0');
    return n <= 15 ? n : -1;
}
