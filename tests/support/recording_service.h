#pragma once
// A TCP service that records what a server queues on its connections instead
// of sending it: the request cycle's tests and fuzz targets read `sent`.
// Header-only, so fuzz targets use it without the test support library.
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tcp_service.h"

class recording_service : public tcp_service {
public:
    std::string sent;
    bool closing = false;  // a reply that ends the connection was queued, or it was stopped
    int idle_limit = -1;   // the last one set
    int pace_rate = -1;    // the last one set
    bool viewer = false;   // made a live viewer
    void service_set_handle(tcp_handle*) override {}
    bool service_start(int, int, int, int) override { return false; }
    void service_stop() override {}
    void tcp_send(unsigned, axis::shared_buffer& data) override { sent.append((const char*)data.data(), data.length()); }
    void tcp_send(const std::set<unsigned>&, const void*, size_t, const void*, size_t, const void*, size_t,
                  const void*, size_t, int) override {}
    void tcp_send(unsigned, const void* p1, size_t l1, const void* p2, size_t l2, const void* p3, size_t l3,
                  const void* p4, size_t l4) override {
        append(p1, l1, p2, l2, p3, l3, p4, l4);
    }
    void tcp_send_close(unsigned, const void* p1, size_t l1, const void* p2, size_t l2, const void* p3, size_t l3,
                        const void* p4, size_t l4) override {
        append(p1, l1, p2, l2, p3, l3, p4, l4);
        closing = true;
    }
    void tcp_send_file(unsigned, const std::string& head, const std::string& path, long long, long long) override {
        sent += head + file_text(path);
    }
    void tcp_send_file_close(unsigned, const std::string& head, const std::string& path, long long,
                             long long length) override {
        sent += head;
        if (length != 0) sent += file_text(path);
        closing = true;
    }
    void tcp_send_open_file_close(unsigned, const std::string& head, const std::string&, std::shared_ptr<FILE> file,
                                  long long) override {
        sent += head;
        char block[4096];
        size_t n;
        while ((n = fread(block, 1, sizeof block, file.get())) > 0) sent.append(block, n);
        closing = true;
    }
    void tcp_stop(unsigned) override { closing = true; }
    void tcp_stop_all() override {}
    void tcp_set_context(unsigned, const tcp_connection_context&) override {}
    void service_set_first_limit(int) override {}
    void tcp_set_idle_limit(unsigned, int ms) override { idle_limit = ms; }
    void tcp_set_deadline(unsigned, int) override {}
    void tcp_set_viewer(unsigned) override { viewer = true; }
    void tcp_set_pace(unsigned, int, int rate) override { pace_rate = rate; }
    void tcp_connections_to_xml(std::ostream&) override {}

    // Status lines of the replies, in order.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (size_t p = sent.find("HTTP/1.1 "); p != std::string::npos; p = sent.find("HTTP/1.1 ", p + 1))
            out.push_back(sent.substr(p + 9, 3));
        return out;
    }

private:
    static std::string file_text(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    void append(const void* p1, size_t l1, const void* p2, size_t l2, const void* p3, size_t l3, const void* p4,
                size_t l4) {
        if (p1) sent.append((const char*)p1, l1);
        if (p2) sent.append((const char*)p2, l2);
        if (p3) sent.append((const char*)p3, l3);
        if (p4) sent.append((const char*)p4, l4);
    }
};
