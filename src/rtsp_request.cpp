#include "rtsp_request.h"

#include <cstdio>

bool find_value(const std::vector<std::string>& lines, const std::string& key, std::string& value) {
    for (const std::string& line : lines) {
        size_t p = line.find(key);
        if (p == std::string::npos) continue;
        std::string rest = line.substr(p + key.size());
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (!rest.empty()) value = rest;
        return true;
    }
    return false;
}

void string2vector(std::vector<std::string>& lines, std::string& text, const std::string& separator) {
    size_t start = 0;
    for (;;) {
        size_t p = text.find(separator, start);
        if (p == std::string::npos) break;
        size_t len = p - start;
        start = p + separator.size();
        if (len == 0) break;
        lines.push_back(text.substr(p - len, len));
    }
    text.erase(0, start);
}

void read_all(std::vector<std::string>& lines, std::string& text) { string2vector(lines, text, "\r\n"); }

rtsp_take rtsp_take_next(std::string& buffer, std::string& request) {
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
        request = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        return rtsp_take::request;
    }
    if (buffer.size() >= 4 && buffer[0] == '$') {
        size_t len = ((static_cast<unsigned char>(buffer[2]) << 8) | static_cast<unsigned char>(buffer[3])) + 4u;
        if (buffer.size() >= len) {
            buffer.erase(0, len);
            return rtsp_take::frame;
        }
    }
    return rtsp_take::need_more;
}

std::string rtsp_method(const std::string& first_line) { return first_line.substr(0, first_line.find(' ')); }

std::string rtsp_request_url(const std::string& first_line) {
    size_t a = first_line.find(' ');
    if (a == std::string::npos) return std::string();
    size_t b = first_line.find(' ', a + 1);
    return first_line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

std::string rtsp_url_path(const std::string& url) {
    size_t from = 0;
    size_t s = url.find("//");
    if (s != std::string::npos) from = s + 2;
    size_t p = url.find('/', from);
    if (p == std::string::npos) return url;
    return url.substr(p);
}

rtsp_transport parse_rtsp_transport(const std::string& value) {
    rtsp_transport t;
    size_t i = value.find("interleaved=");
    size_t c = value.find("client_port=");
    t.interleaved = i != std::string::npos;
    t.client_port = c != std::string::npos;
    t.multicast = value.find("multicast") != std::string::npos;
    if (t.interleaved)
        sscanf(value.c_str() + i, "interleaved=%d-%d", &t.first, &t.second);
    else if (t.client_port)
        sscanf(value.c_str() + c, "client_port=%d-%d", &t.first, &t.second);
    return t;
}

bool rtsp_transport_refused(const rtsp_transport& t, int mode) {
    if (t.interleaved && t.client_port) return mode == 2 || mode == 3 || mode == 4;
    if (t.interleaved) return mode == 2 || mode == 3 || (t.multicast && mode == 4);
    if (t.client_port) return mode == 2 || mode == 4 || (t.multicast && mode == 3);
    if (t.multicast) return mode == 3 || mode == 4;
    return false;
}
