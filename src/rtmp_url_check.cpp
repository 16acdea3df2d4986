/*
 * Decides whether a push can start by opening a TCP connection to the server its URL names.
 * parse_push_url turns the URL into host and port, is_rmtp_url_ok first applies the refusals that
 * need no connection, and then one attempt is made, either directly or through the SOCKS5 proxy.
 * The attempt runs in the caller's thread, which waits for the result. host_to_ip stands apart and
 * only resolves names.
 */
#include "rtmp_url_check.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "check_route.h"
#include "config.h"
#include "g4_manager.h"
#include "log.h"
#include "net_config.h"
#include "run_timer.h"
#include "sock5_helper.h"

namespace {

struct scheme_port {
    const char* scheme;
    int port;
};
const scheme_port k_schemes[] = {{"rtmp://", 1935}, {"rtmps://", 443}, {"rtmpt://", 80}, {"rtsp://", 554}};

// Through the proxy: connect, negotiate, CONNECT to the target.
bool check_through_proxy(const push_endpoint& t, std::string& err) {
    std::string proxy_host = g_sys.socks5_proxy_host.get();
    std::string user = g_sys.socks5_proxy_user.get();
    std::string pass = g_sys.socks5_proxy_pass.get();
    unsigned proxy_port = g_sys.socks5_proxy_port ? g_sys.socks5_proxy_port : 1080;
    bool ok = false;
    // User and password must be both set or both empty; a lone one is refused before any
    // connection is made.
    if (proxy_host.empty()) {
        err = "socks5 disabled";
    } else if (user.empty() != pass.empty()) {
        err = "invalid socks5 auth config";
    } else {
        socks5_helper h;
        h.io_timeout = 2;
        h.proxy_host = proxy_host;
        h.proxy_port = static_cast<int>(proxy_port);
        if (!user.empty()) {
            h.user = user;
            h.password = pass;
        }
        // Each step needs the one before it, and the chain stops at the first failure, so err
        // names the step that failed.
        if (!h.connect_to_proxy_timeout(2))
            err = "proxy connect failed";
        else if (!h.socks5_auth())
            err = "proxy auth failed";
        else if (!h.connect_target(t.host, t.port))
            err = "proxy target connect failed";
        else
            ok = true;
    }
    LOGI("push:%s,%d socks5:%s:%u ok=%d err=%s", t.host.c_str(), t.port, proxy_host.c_str(), proxy_port, ok ? 1 : 0,
         err.c_str());
    return ok;
}

} // namespace

bool parse_push_url(const char* url, push_endpoint& out) {
    if (url == nullptr) return false;
    const char* at = nullptr;
    int port = 0;
    for (const scheme_port& s : k_schemes) {
        at = strcasestr(url, s.scheme);
        if (at) {
            at += strlen(s.scheme);
            port = s.port;
            break;
        }
    }
    if (!at) return false;
    std::string authority(at, strcspn(at, "/"));
    // Searching from the right lets the user information itself contain "@": a@b@cam:1936 leaves
    // cam:1936.
    size_t user_end = authority.rfind('@');
    if (user_end != std::string::npos) authority.erase(0, user_end + 1);
    std::string host = authority, port_text;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        // For "[x:y]:1936" close is 4, so the host is the 3 characters "x:y" and the port text
        // starts at index 6.
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            port_text = authority.substr(close + 2);
        }
    } else {
        // Splits at the first colon; a second one would end up in the port text and be refused
        // below, so IPv6 literals need brackets.
        size_t colon = authority.find(':');
        if (colon != std::string::npos) {
            host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
        }
    }
    // An empty port, as in "cam:", keeps the scheme's default. The five-digit limit keeps atoi
    // within int range, and 70000 then fails the range test.
    if (!port_text.empty()) {
        if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return false;
        port = atoi(port_text.c_str());
        if (port < 1 || port > 65535) return false;
    }
    out.host = host;
    out.port = port;
    return true;
}

bool is_rmtp_url_ok(const char* url) { return is_rmtp_url_ok(url, runtime_s()); }

bool is_rmtp_url_ok(const char* url, uint32_t uptime_s) {
    // A preferred 4G uplink that is down: nothing can be reached.
    if (g_sys.g4_dev_exist && g_sys.g4_enable && g_sys.route_order >= 2 && !g4_connected()) return false;
    if (uptime_s < 30 || url == nullptr || url[0] == 0) return false;
    push_endpoint t;
    if (!parse_push_url(url, t) || t.host.empty()) return false;
    // Refuses a push to the device's own RTSP ports; the host is compared as text, without
    // resolving a name.
    if (t.host == get_ip() &&
        (t.port == static_cast<int>(g_sys.rtsp_port1) || t.port == static_cast<int>(g_sys.rtsp_port2)))
        return false;
    std::string err;
    // With the proxy enabled its result is final: a failure there does not fall back to a direct
    // connection.
    if (g_sys.socks5_proxy_enable) return check_through_proxy(t, err);
    bool ok = tcp_connect_timeout(t.host, t.port, 2000, &err);
    LOGI("push:%s,%d connect ok=%d err=%s", t.host.c_str(), t.port, ok ? 1 : 0, err.c_str());
    return ok;
}

std::string host_to_ip(const char* host) {
    if (host == nullptr || host[0] == 0) return std::string();
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        LOGE("getaddrinfo: %s", gai_strerror(rc));
        return std::string();
    }
    std::string ip;
    // Stops at the first address that converts to text; a failed conversion is logged and the next
    // entry tried. NI_NUMERICHOST gives the digits without a reverse lookup.
    for (struct addrinfo* ai = res; ai && ip.empty(); ai = ai->ai_next) {
        char text[256];
        rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
        if (rc != 0)
            LOGE("error in getnameinfo: %s", gai_strerror(rc));
        else
            ip = text;
    }
    freeaddrinfo(res);
    return ip;
}
