#include "output_links.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

std::string resolve_ipv4(const std::string& host) {
    if (host.empty()) return std::string();
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::string();
    char text[INET_ADDRSTRLEN] = {0};
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    freeaddrinfo(res);
    return text;
}

} // namespace

output_links output_default_links() {
    output_links l;
    l.rtmp_led = [](int, bool) {};
    l.http_private_send = [](int, unsigned char*, unsigned long) {};
    l.push_rtp_to_rtsp = [](int, bool, unsigned char*, unsigned long) {};
    // No publish server is ever contacted until the URL check is installed.
    l.is_rmtp_url_ok = [](const std::string&) { return false; };
    l.host_to_ip = resolve_ipv4;
    return l;
}

output_links& output_links_get() {
    static output_links links = output_default_links();
    return links;
}
