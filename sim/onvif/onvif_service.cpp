/*
 * Answers ONVIF device and media requests for a host program without touching a socket itself.
 * Received bytes go through onvif_http_take until one whole POST is framed; its path and body go
 * to onvif_lib_answer, which parses the envelope, looks the operation up by name, checks the
 * caller's token and runs one handler, and onvif_http_response turns the reply into bytes.
 * Handlers take identity and stream data from the configuration made by onvif_lib_copy_config, but
 * read and change live settings through the onvif_host_ functions. Reboot and factory reset are
 * only marked in the reply, for the caller to act on.
 */
#include "onvif/onvif_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "onvif.h"
#include "onvif/soap_parse.h"
#include "text_convert.h"
#include "xml_writer.h"

// Checks the host's record first, then builds a private copy and moves it into out as the last
// step, so a refused record leaves out as it was. Each refusal uses the comma operator to set why
// and return false in one statement.
bool onvif_lib_copy_config(const onvif_host_config* r, onvif_lib_config& out, std::string& why) {
    if (r == nullptr) return why = "no configuration record", false;
    if (r->service_mode != 1 && r->service_mode != 2) return why = "service mode not 1 or 2", false;
    if (r->service_port < 1 || r->service_port > 65535) return why = "service port outside 1..65535", false;
    // A null table is accepted only together with a count of 0; the copy loop below then never
    // touches it.
    if (r->stream_count < 0 || r->stream_count > 16 || (r->stream_count > 0 && r->stream_table == nullptr))
        return why = "stream count outside 0..16", false;
    // Host strings may be null; they become empty strings here, so the handlers need no null
    // checks on configuration text.
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    onvif_lib_config c;
    c.manufacturer = text(r->manufacturer);
    c.model = text(r->model);
    c.firmware_version = text(r->firmware_version);
    c.serial_number = text(r->serial_number);
    c.hardware_id = text(r->hardware_id);
    c.host_name = text(r->host_name);
    c.device_ip = text(r->device_ip);
    c.device_mac = text(r->device_mac);
    c.http_port = r->http_port;
    c.rtsp_port = r->rtsp_port;
    c.service_port = r->service_port;
    c.mode = r->service_mode;
    c.discovery = r->discovery_enable;
    for (int i = 0; i < r->stream_count; ++i) {
        const onvif_host_stream& e = r->stream_table[i];
        onvif_lib_stream s;
        s.group = e.group_index;
        s.stream = e.stream_index;
        s.channel = e.channel_id;
        s.token = text(e.profile_token);
        s.name = text(e.profile_name);
        s.uri = text(e.stream_uri);
        s.width = e.video_width;
        s.height = e.video_height;
        s.framerate = e.video_framerate;
        s.bitrate = e.video_bitrate;
        s.is_h265 = e.is_h265;
        s.audio_mode = e.audio_mode;
        s.audio_rate = e.audio_samplerate;
        s.audio_bitrate = e.audio_bitrate;
        c.streams.push_back(std::move(s));
    }
    out = std::move(c);
    return true;
}

// ---------------------------------------------------------------- HTTP

namespace {

// Folds ASCII letters only and ignores the locale, which is enough for HTTP header names and the
// Connection values compared below.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

// The default branch serves 501, the one other status onvif_http_take reports; a new status code
// needs its own case or it goes out with the wrong phrase.
const char* reason_of(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    default: return "Not Implemented";
    }
}

} // namespace

// Tries to cut one request from the front of buffer. need_more leaves every output untouched,
// error sets only status, and done sets request and used. The parse restarts from the first byte
// on each call, so the caller keeps the buffer whole until done and then drops used bytes;
// anything after them belongs to the next request.
onvif_http_frame onvif_http_take(const std::string& buffer, onvif_http_request& request, size_t& used, int& status) {
    size_t head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        // Without this limit a client that never ends its header block would make the caller's
        // buffer grow without bound.
        if (buffer.size() > k_onvif_http_head_max) return status = 413, onvif_http_frame::error;
        return onvif_http_frame::need_more;
    }
    if (head_end > k_onvif_http_head_max) return status = 413, onvif_http_frame::error;
    // The blank line is left out of the substring, so the last header line has no trailing CR
    // while the earlier ones do; that is why the CR is removed only when present.
    std::istringstream head(buffer.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onvif_http_request r;
    std::string version;
    {
        std::istringstream first(line);
        // Also catches an empty first line, since the first extraction then fails. Any minor
        // version passes, as only the first seven characters are compared.
        if (!(first >> r.method >> r.path >> version) || version.compare(0, 7, "HTTP/1.") != 0)
            return status = 400, onvif_http_frame::error;
    }
    // Connections persist by default except under HTTP/1.0; a Connection header read below can
    // override this in either direction.
    r.keep_alive = version != "HTTP/1.0";
    // -1 means no Content-Length seen yet. This keeps a missing header (411) apart from a stated
    // length of 0, which is a valid empty body, and lets the loop spot a second one.
    long long length = -1;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) return status = 400, onvif_http_frame::error;
        const std::string name = lower(line.substr(0, colon));
        const std::string value = trim_space(line.substr(colon + 1));
        if (name == "content-length") {
            // Nine digits at most keep the value below one billion, so the conversion cannot
            // overflow. A repeated header is refused even when both values agree, because length
            // is already 0 or more by then.
            if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos ||
                length >= 0)
                return status = 400, onvif_http_frame::error;
            length = atoll(value.c_str());
        } else if (name == "transfer-encoding") {
            // The body is located by Content-Length alone, so a chunked body could not be framed;
            // refusing it avoids reading chunk data as a later request.
            return status = 501, onvif_http_frame::error;
        } else if (name == "connection") {
            const std::string v = lower(value);
            if (v == "close") r.keep_alive = false;
            if (v == "keep-alive") r.keep_alive = true;
        }
    }
    // The method is judged after the headers, so a GET with a malformed header line gets 400
    // rather than 405.
    if (r.method != "POST") return status = 405, onvif_http_frame::error;
    if (length < 0) return status = 411, onvif_http_frame::error;
    // Checked before waiting for the body, so an oversized request is refused on its headers alone
    // instead of being buffered first.
    if ((size_t)length > k_soap_max_bytes) return status = 413, onvif_http_frame::error;
    // The 4 is the blank-line marker CR LF CR LF. With head_end 100 and a length of 50, the body
    // starts at 104 and total is 154.
    const size_t total = head_end + 4 + (size_t)length;
    if (buffer.size() < total) return onvif_http_frame::need_more;
    r.body = buffer.substr(head_end + 4, (size_t)length);
    request = std::move(r);
    used = total;
    return onvif_http_frame::done;
}

// Content-Length is sent even for an empty body, such as the 404 reply, because a client on a
// kept-alive connection needs it to know where the response ends. Content-Type is left out when
// there is nothing to describe.
std::string onvif_http_response(const onvif_lib_reply& reply, bool keep_alive) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
    if (!reply.body.empty()) out += "Content-Type: application/soap+xml; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out + reply.body;
}

// ---------------------------------------------------------------- SOAP

namespace {

// Declares the prefixes used by every handler; an element with a new prefix needs its namespace
// added here, or the reply is not valid namespaced XML.
const char* const k_envelope_begin =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:ter=\"http://www.onvif.org/ver10/error\"><env:Body>";
const char* const k_envelope_end = "</env:Body></env:Envelope>";

std::string x(const std::string& text) { return xml_replace(text); }
std::string n(long long v) { return std::to_string(v); }
// Inserts the content as it stands, so the caller must pass text through x first unless it is a
// number, a fixed literal or finished markup.
std::string el(const char* name, const std::string& escaped) {
    return std::string("<") + name + ">" + escaped + "</" + name + ">";
}

// inner must be finished XML. Status and the after action keep the defaults of onvif_lib_reply, so
// a handler that wants a follow-up action sets it on the returned value.
onvif_lib_reply ok(const std::string& inner) {
    onvif_lib_reply r;
    r.body = std::string(k_envelope_begin) + inner + k_envelope_end;
    return r;
}

// Each SOAP fault goes out as HTTP 400, including failed authorization. Only reason is escaped;
// code and subcode must be literal qualified names whose prefixes the envelope declares.
onvif_lib_reply fault(const char* code, const char* subcode, const std::string& reason) {
    onvif_lib_reply r;
    r.status = 400;
    r.body = std::string(k_envelope_begin) + "<env:Fault><env:Code><env:Value>" + code +
             "</env:Value><env:Subcode><env:Value>" + subcode +
             "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">" + x(reason) +
             "</env:Text></env:Reason></env:Fault>" + k_envelope_end;
    return r;
}

onvif_lib_reply invalid_arg(const std::string& why) { return fault("env:Sender", "ter:InvalidArgVal", why); }

// A view of one call, made of references: it is valid only while onvif_lib_answer is running, and
// handlers must not keep it or pointers into it.
struct request {
    const onvif_lib_config& config;
    const soap_node& op; // the Body's first element
    const std::string& address;
    int port;
};

// A getter's text; empty when it answers -1.
template <typename F>
std::string got(F getter) {
    // Room for 511 characters and the terminator. A failed getter and an empty value look the same
    // to the caller. The template parameter lets set_osd pass a capturing lambda where others pass
    // a plain function.
    char buf[512];
    return getter(buf, (int)sizeof buf) == 0 ? std::string(buf) : std::string();
}

std::string service_url(const request& q, const char* path) {
    const std::string host = q.address.find(':') != std::string::npos ? "[" + q.address + "]" : q.address;
    return "http://" + host + ":" + n(q.port) + path;
}

// Returns a pointer into the configuration, or null when no token matches. If two streams share a
// token, the first in table order wins.
const onvif_lib_stream* profile_of(const request& q) {
    const std::string token = q.op.child_text("ProfileToken");
    for (const onvif_lib_stream& s : q.config.streams)
        if (s.token == token) return &s;
    return nullptr;
}

// A decimal integer (an optional fraction is cut off); false when none.
bool integer(const std::string& text, int& out) {
    const std::string t = trim_space(text);
    if (t.empty() || t.size() > 12) return false;
    char* end = nullptr;
    double v = strtod(t.c_str(), &end);
    // The whole text must be consumed, so "12px" is refused, while "12.7" is read and then cut to
    // 12. On refusal out keeps its old value.
    if (end == t.c_str() || *end != 0 || v < -1e9 || v > 1e9) return false;
    out = (int)v;
    return true;
}

// ---- device service

onvif_lib_reply get_system_date_and_time(const request&) {
    time_t now = time(nullptr);
    struct tm t = {};
    // Broken down as UTC to suit the UTCDateTime element. struct tm counts years from 1900 and
    // months from 0, hence the additions below: tm_year 125 and tm_mon 0 are sent as 2025 and 1.
    gmtime_r(&now, &t);
    return ok("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
              "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
              "<tt:UTCDateTime><tt:Time>" +
              el("tt:Hour", n(t.tm_hour)) + el("tt:Minute", n(t.tm_min)) + el("tt:Second", n(t.tm_sec)) +
              "</tt:Time><tt:Date>" + el("tt:Year", n(t.tm_year + 1900)) + el("tt:Month", n(t.tm_mon + 1)) +
              el("tt:Day", n(t.tm_mday)) +
              "</tt:Date></tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>");
}

onvif_lib_reply get_capabilities(const request& q) {
    return ok("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device>" +
              el("tt:XAddr", x(service_url(q, "/onvif/device_service"))) + "</tt:Device><tt:Media>" +
              el("tt:XAddr", x(service_url(q, "/onvif/media"))) +
              "<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>"
              "<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>"
              "</tds:Capabilities></tds:GetCapabilitiesResponse>");
}

onvif_lib_reply get_services(const request& q) {
    auto service = [&](const char* ns, const char* path) {
        return "<tds:Service>" + el("tds:Namespace", ns) + el("tds:XAddr", x(service_url(q, path))) +
               "<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>";
    };
    return ok("<tds:GetServicesResponse>" + service("http://www.onvif.org/ver10/device/wsdl", "/onvif/device_service") +
              service("http://www.onvif.org/ver10/media/wsdl", "/onvif/media") + "</tds:GetServicesResponse>");
}

onvif_lib_reply get_device_information(const request& q) {
    const onvif_lib_config& c = q.config;
    return ok("<tds:GetDeviceInformationResponse>" + el("tds:Manufacturer", x(c.manufacturer)) +
              el("tds:Model", x(c.model)) + el("tds:FirmwareVersion", x(c.firmware_version)) +
              el("tds:SerialNumber", x(c.serial_number)) + el("tds:HardwareId", x(c.hardware_id)) +
              "</tds:GetDeviceInformationResponse>");
}

// Asks the host each time instead of using config.host_name, so a name changed through SetHostname
// or SetScopes shows in the next answer.
onvif_lib_reply get_hostname(const request&) {
    return ok("<tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP>" +
              el("tt:Name", x(got(onvif_host_get_hostname))) + "</tds:HostnameInformation></tds:GetHostnameResponse>");
}

// The name and location scopes are the ones SetScopes changes.
onvif_lib_reply get_scopes(const request&) {
    auto scope = [](const char* def, const std::string& item) {
        return "<tds:Scopes>" + el("tt:ScopeDef", def) + el("tt:ScopeItem", x("onvif://www.onvif.org/" + item)) +
               "</tds:Scopes>";
    };
    return ok("<tds:GetScopesResponse>" + scope("Fixed", "Profile/Streaming") + scope("Fixed", "type/video_encoder") +
              scope("Fixed", "type/audio_encoder") + scope("Configurable", "name/" + got(onvif_host_get_hostname)) +
              scope("Configurable", "location/" + got(onvif_host_get_location)) + "</tds:GetScopesResponse>");
}

// The time zone and the clock are handled separately: a zone is applied whatever DateTimeType
// says, and any type other than Manual leaves the clock alone and still answers success.
onvif_lib_reply set_system_date_and_time(const request& q) {
    const soap_node* tz = q.op.find("TZ");
    if (tz) {
        const std::string zone = trim_space(tz->text);
        if (zone.size() > 64) return invalid_arg("time zone too long");
        onvif_host_set_timezone(zone.c_str());
    }
    if (q.op.child_text("DateTimeType") == "Manual") {
        const soap_node* utc = q.op.child("UTCDateTime");
        const soap_node* time_node = utc ? utc->child("Time") : nullptr;
        const soap_node* date_node = utc ? utc->child("Date") : nullptr;
        if (!time_node || !date_node) return invalid_arg("UTCDateTime missing");
        // The rows stand in the argument order of onvif_host_set_datetime, because v is passed on
        // by index. Second goes up to 60 to admit a leap second. Day is checked against 31 for any
        // month, so 30 February passes here and is left for the host call to judge.
        const struct {
            const soap_node* parent;
            const char* name;
            int lo, hi;
        } fields[6] = {{date_node, "Year", 1970, 9999}, {date_node, "Month", 1, 12}, {date_node, "Day", 1, 31},
                       {time_node, "Hour", 0, 23},      {time_node, "Minute", 0, 59}, {time_node, "Second", 0, 60}};
        int v[6];
        for (int i = 0; i < 6; ++i)
            if (!integer(fields[i].parent->child_text(fields[i].name), v[i]) || v[i] < fields[i].lo ||
                v[i] > fields[i].hi)
                return fault("env:Sender", "ter:InvalidArgVal", "invalid date and time");
        if (onvif_host_set_datetime(v[0], v[1], v[2], v[3], v[4], v[5]) != 0)
            return fault("env:Sender", "ter:InvalidArgVal", "invalid date and time");
    }
    return ok("<tds:SetSystemDateAndTimeResponse/>");
}

// Success is judged by reading the name back: if the host did not take it exactly as sent, after
// trimming, the client gets a fault.
onvif_lib_reply set_hostname(const request& q) {
    const soap_node* name = q.op.child("Name");
    if (!name) return invalid_arg("Name missing");
    const std::string wanted = trim_space(name->text);
    onvif_host_set_hostname(wanted.c_str());
    if (got(onvif_host_get_hostname) != wanted) return invalid_arg("host name refused");
    return ok("<tds:SetHostnameResponse/>");
}

// Collects the name and location scopes from the request and hands both to the host in one call.
// Other scopes are skipped without a fault, and when a kind is repeated the last one counts.
onvif_lib_reply set_scopes(const request& q) {
    static const std::string k_name = "onvif://www.onvif.org/name/", k_location = "onvif://www.onvif.org/location/";
    bool has_name = false, has_location = false;
    std::string name, location;
    for (const soap_node& c : q.op.children) {
        if (c.name != "Scopes") continue;
        const std::string scope = trim_space(c.text);
        if (scope.compare(0, k_name.size(), k_name) == 0) {
            name = scope.substr(k_name.size());
            has_name = true;
        } else if (scope.compare(0, k_location.size(), k_location) == 0) {
            location = scope.substr(k_location.size());
            has_location = true;
        }
    }
    // Null tells the host that a scope was not in the request, which differs from an empty string,
    // meaning it was sent with no value. The read-back after it works as in set_hostname, except
    // that an empty location is not compared.
    onvif_host_set_scopes(has_name ? name.c_str() : nullptr, has_location ? location.c_str() : nullptr);
    if ((has_name && got(onvif_host_get_hostname) != name) ||
        (has_location && !location.empty() && got(onvif_host_get_location) != location))
        return invalid_arg("scope refused");
    return ok("<tds:SetScopesResponse/>");
}

onvif_lib_reply system_reboot(const request&) {
    onvif_lib_reply r = ok("<tds:SystemRebootResponse><tds:Message>Rebooting</tds:Message></tds:SystemRebootResponse>");
    // The action is only recorded here, so the client can still be sent this reply before the
    // device goes down.
    r.after = onvif_lib_after::reboot;
    return r;
}

// The kind is checked before anything is marked, so a request with another value yields a fault
// with no reset attached.
onvif_lib_reply set_system_factory_default(const request& q) {
    const std::string kind = q.op.child_text("FactoryDefault");
    if (kind != "Hard" && kind != "Soft") return invalid_arg("FactoryDefault must be Hard or Soft");
    onvif_lib_reply r = ok("<tds:SetSystemFactoryDefaultResponse/>");
    r.after = kind == "Hard" ? onvif_lib_after::hard_reset : onvif_lib_after::soft_reset;
    return r;
}

// ---- media service

std::string profile_xml(const onvif_lib_stream& s) {
    // Source tokens carry the group alone, so the streams of one input share a source, while
    // encoder tokens carry both numbers. Group 0, stream 1 gives video_source_config_0 and
    // video_encoder_config_0_1. get_osds builds the same video source token, so the two must
    // change together.
    const std::string g = n(s.group), gs = n(s.group) + "_" + n(s.stream);
    std::string out = "<trt:Profiles token=\"" + x(s.token) + "\" fixed=\"true\">" + el("tt:Name", x(s.name)) +
                      "<tt:VideoSourceConfiguration token=\"video_source_config_" + g + "\">" +
                      el("tt:Name", "video_source_config_" + g) + el("tt:UseCount", "4") +
                      el("tt:SourceToken", "video_source_" + g) + "<tt:Bounds x=\"0\" y=\"0\" width=\"" +
                      n(s.width) + "\" height=\"" + n(s.height) + "\"/></tt:VideoSourceConfiguration>";
    if (s.audio_mode >= 0 && s.audio_mode <= 2)
        out += "<tt:AudioSourceConfiguration token=\"audio_source_config_" + g + "\">" +
               el("tt:Name", "audio_source_config_" + g) + el("tt:UseCount", "4") +
               el("tt:SourceToken", "audio_source_" + g) + "</tt:AudioSourceConfiguration>";
    out += "<tt:VideoEncoderConfiguration token=\"video_encoder_config_" + gs + "\">" +
           el("tt:Name", "video_encoder_config_" + gs) + el("tt:UseCount", "1") +
           el("tt:Encoding", s.is_h265 ? "H265" : "H264") + "<tt:Resolution>" + el("tt:Width", n(s.width)) +
           el("tt:Height", n(s.height)) + "</tt:Resolution>" + el("tt:Quality", "5") + "<tt:RateControl>" +
           el("tt:FrameRateLimit", n(s.framerate)) + el("tt:EncodingInterval", "1") +
           el("tt:BitrateLimit", n(s.bitrate)) + "</tt:RateControl>" + el("tt:SessionTimeout", "PT60S") +
           "</tt:VideoEncoderConfiguration>";
    out += "<tt:AudioEncoderConfiguration token=\"audio_encoder_config_" + gs + "\">" +
           el("tt:Name", "audio_encoder_config_" + gs) + el("tt:UseCount", "1") +
           el("tt:Encoding", s.audio_mode == 2 ? "AAC" : "G711") + el("tt:Bitrate", n(s.audio_bitrate / 1000)) +
           el("tt:SampleRate", n(s.audio_rate / 1000)) + el("tt:SessionTimeout", "PT60S") +
           "</tt:AudioEncoderConfiguration>";
    return out + "</trt:Profiles>";
}

onvif_lib_reply get_profiles(const request& q) {
    std::string out = "<trt:GetProfilesResponse>";
    for (const onvif_lib_stream& s : q.config.streams) out += profile_xml(s);
    return ok(out + "</trt:GetProfilesResponse>");
}

// response names the wrapping element and is written twice, in the opening and the closing tag, so
// it must be a plain element name without a prefix.
std::string media_uri(const char* response, const std::string& uri) {
    return std::string("<trt:") + response + "><trt:MediaUri>" + el("tt:Uri", x(uri)) +
           "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
           "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:" +
           response + ">";
}

onvif_lib_reply get_stream_uri(const request& q) {
    const onvif_lib_stream* s = profile_of(q);
    if (!s) return fault("env:Sender", "ter:InvalidArgVal", "no such profile");
    // The configured URI is the answer unless virtual addresses are on. In that case the profile
    // supplies only the stream index, and the host builds the URI from the address.
    std::string uri = s->uri;
    if (onvif_host_virtual_address_enabled()) {
        // The group is the one whose address the client reached.
        char buf[512];
        if (onvif_host_get_stream_uri_by_ip(q.address.c_str(), s->stream, buf, (int)sizeof buf) != 0)
            return invalid_arg("stream not offered on this address");
        uri = buf;
    }
    return ok(media_uri("GetStreamUriResponse", uri));
}

// A snapshot is a JPEG of the profile's input whatever the profile encodes:
// the profile's own stream when it has JPEG pictures, else another stream of
// the same input that has. Box answers for the group of the address reached,
// which is the profile's own group unless virtual addresses are in use.
onvif_lib_reply get_snapshot_uri(const request& q) {
    const onvif_lib_stream* s = profile_of(q);
    if (!s) return fault("env:Sender", "ter:InvalidArgVal", "no such profile");
    const char* address = q.address.c_str();
    // Without virtual addresses, an address belonging to another group would yield a picture of
    // the wrong input, so that case drops to the fault below.
    if (onvif_host_virtual_address_enabled() || onvif_host_find_group_by_ip(address) == s->group) {
        char buf[512];
        if (onvif_host_get_snapshot_uri(address, s->stream, buf, (int)sizeof buf) == 0)
            return ok(media_uri("GetSnapshotUriResponse", buf));
        // The profile's own stream was tried just above and is skipped here; the rest go in rising
        // order. For stream 1 the order is 1, 0, 2, 3, and the first with a picture wins.
        for (int other = 0; other < 4; ++other)
            if (other != s->stream && onvif_host_get_snapshot_uri(address, other, buf, (int)sizeof buf) == 0)
                return ok(media_uri("GetSnapshotUriResponse", buf));
    }
    return fault("env:Receiver", "ter:ActionNotSupported", "no JPEG pictures of this input");
}

// OSD tokens: "osd_<group>_<overlay>".
bool osd_token(const std::string& token, int& group, int& overlay) {
    // The fixed length allows one digit for each number: osd_2_1 is group 2, overlay 1. The size
    // test comes first so that the indexed characters below exist.
    if (token.size() != 7 || token.compare(0, 4, "osd_") != 0 || token[5] != '_') return false;
    if (token[4] < '0' || token[4] > '9' || token[6] < '0' || token[6] > '3') return false;
    group = token[4] - '0';
    overlay = token[6] - '0';
    // group and overlay are already written when this returns false, so callers may use them only
    // after a true result.
    return group < onvif_host_get_max_group();
}

onvif_lib_reply get_osds(const request&) {
    std::string out = "<trt:GetOSDsResponse>";
    const int groups = onvif_host_get_max_group();
    // Stops at ten groups because osd_token accepts a single group digit; a longer token could be
    // listed but never addressed by SetOSD.
    for (int g = 0; g < groups && g < 10; ++g)
        for (int o = 0; o < 4; ++o) {
            char text[512];
            int px = 0, py = 0;
            // A slot whose text or position the host cannot supply is left out of the list rather
            // than failing the whole answer.
            if (onvif_host_get_osd_text(g, o, text, (int)sizeof text) != 0 ||
                onvif_host_get_osd_position(g, o, &px, &py) != 0)
                continue;
            out += "<trt:OSDs token=\"osd_" + n(g) + "_" + n(o) + "\">" +
                   el("tt:VideoSourceConfigurationToken", "video_source_config_" + n(g)) + el("tt:Type", "Text") +
                   "<tt:Position><tt:Type>Custom</tt:Type><tt:Pos x=\"" + n(px) + "\" y=\"" + n(py) +
                   "\"/></tt:Position><tt:TextString><tt:Type>Plain</tt:Type>" + el("tt:PlainText", x(text)) +
                   "</tt:TextString></trt:OSDs>";
        }
    return ok(out + "</trt:GetOSDsResponse>");
}

// An RGB colour element: X, Y, Z as red, green, blue 0..255.
bool rgb_color(const soap_node* color_parent, int& out) {
    const soap_node* c = color_parent ? color_parent->child("Color") : nullptr;
    if (!c || c->attribute("Colorspace").find("RGB") == std::string::npos) return false;
    int r, g, b;
    if (!integer(c->attribute("X"), r) || !integer(c->attribute("Y"), g) || !integer(c->attribute("Z"), b))
        return false;
    if (r < 0 || r > 255 || g < 0 || g > 255 || b < 0 || b > 255) return false;
    // Packs red into the high byte: X 255, Y 128, Z 0 gives 0xFF8000. out is written only on
    // success, so set_osd passes its initial 0 along with a cleared flag otherwise.
    out = (r << 16) | (g << 8) | b;
    return true;
}

// Allows partial updates: each optional value travels with a flag saying whether the request held
// a usable one. A missing or unreadable value clears its flag instead of causing a fault.
onvif_lib_reply set_osd(const request& q) {
    const soap_node* osd = q.op.child("OSD");
    int group = 0, overlay = 0;
    if (!osd || !osd_token(osd->attribute("token"), group, overlay)) return invalid_arg("no such OSD");
    const std::string type_name = osd->child_text("Type");
    const int has_type = type_name == "Text" || type_name == "Image";
    const int type = type_name == "Image" ? 1 : 0;
    int has_x = 0, has_y = 0, px = 0, py = 0;
    const soap_node* pos = osd->child("Position") ? osd->child("Position")->child("Pos") : nullptr;
    if (pos) {
        has_x = integer(pos->attribute("x"), px);
        has_y = integer(pos->attribute("y"), py);
    }
    const soap_node* ts = osd->child("TextString");
    const soap_node* plain = ts ? ts->child("PlainText") : nullptr;
    const std::string text = plain ? plain->text : std::string();
    int font = 0, color = 0, bcolor = 0;
    const int has_font = ts && integer(ts->child_text("FontSize"), font);
    const int has_color = ts && rgb_color(ts->child("FontColor"), color);
    const int has_bcolor = ts && rgb_color(ts->child("BackgroundColor"), bcolor);
    // The flag for text is whether PlainText was present, not whether it was empty, so an empty
    // element is passed on as a change to empty text.
    onvif_host_set_osd(group, overlay, 0, 1, text.c_str(), plain != nullptr, has_type, type, has_x, px, has_y, py,
                       has_font, font, has_color, color, has_bcolor, bcolor, 0, 0);
    // The text alone is read back to detect a refusal, and only if the request carried one. The
    // lambda binds group and overlay to fit the two-argument getter that got expects.
    if (plain && got([&](char* b, int n) { return onvif_host_get_osd_text(group, overlay, b, n); }) != text)
        return invalid_arg("overlay text refused");
    return ok("<trt:SetOSDResponse/>");
}

typedef onvif_lib_reply (*handler)(const request&);
struct operation {
    const char* name;
    handler fn;
};
// Adding a row is enough to publish an operation, and it then requires a signed request. The name
// also matters: signed_by_user treats a "Get" prefix as read-only, so an operation that changes
// anything must not start that way.
const operation k_operations[] = {
    {"GetSystemDateAndTime", get_system_date_and_time},
    {"GetCapabilities", get_capabilities},
    {"GetServices", get_services},
    {"GetDeviceInformation", get_device_information},
    {"GetHostname", get_hostname},
    {"GetScopes", get_scopes},
    {"SetSystemDateAndTime", set_system_date_and_time},
    {"SetHostname", set_hostname},
    {"SetScopes", set_scopes},
    {"SystemReboot", system_reboot},
    {"SetSystemFactoryDefault", set_system_factory_default},
    {"GetProfiles", get_profiles},
    {"GetStreamUri", get_stream_uri},
    {"GetSnapshotUri", get_snapshot_uri},
    {"GetOSDs", get_osds},
    {"SetOSD", set_osd},
};

// A token seen already passes again only for an operation that reads.
bool signed_by_user(const soap_request& r) {
    // A request without a token is refused before the credentials are fetched. They are read from
    // the host on each call, so a changed password applies from the next request.
    if (!r.has_token) return false;
    const std::string user = got(onvif_host_get_username), password = got(onvif_host_get_password);
    const bool reads = r.operation.compare(0, 3, "Get") == 0;
    return onvif_digest_check_login(user, password, r.username, r.nonce, r.created, r.password, reads);
}

} // namespace

// Both paths lead to the same operation table, so a media operation sent to the device path is
// answered too. Any other path gets a bare 404 with no SOAP body.
onvif_lib_reply onvif_lib_answer(const onvif_lib_config& config, const std::string& path, const std::string& body,
                                 const std::string& local_address, int local_port) {
    if (path != "/onvif/device_service" && path != "/onvif/media") {
        onvif_lib_reply r;
        r.status = 404;
        return r;
    }
    // Must stay alive until the handler returns, because the request passed to it refers to an
    // element of this tree.
    soap_node root;
    std::string why;
    if (!soap_parse(body, root, &why)) return fault("env:Sender", "ter:WellFormed", why);
    soap_request req;
    if (!soap_read_request(root, req)) return fault("env:Sender", "ter:WellFormed", "no SOAP envelope with a body");
    for (const operation& op : k_operations) {
        if (req.operation != op.name) continue;
        // The clock may be read without a token because clients need the device's time to make a
        // digest whose creation time it will accept. The exemption is tied to the handler
        // function, not to the name.
        if (op.fn != get_system_date_and_time && !signed_by_user(req))
            return fault("env:Sender", "ter:NotAuthorized", "Sender not Authorized");
        return op.fn(request{config, *req.body_element, local_address, local_port});
    }
    // Reached only when no name matched, so an unknown operation gets this fault whether or not
    // the request was signed.
    return fault("env:Receiver", "ter:ActionNotSupported", "operation not supported");
}
