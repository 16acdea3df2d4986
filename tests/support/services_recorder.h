#pragma once
// Records the services the settings write pages call, in order, as
// "name(arguments)" texts. Services whose real work only goes through the
// shell, clock, host-name or file seams run for real after being noted, so a
// test also sees their exact commands in those journals; the ones that would
// act on a running pipeline, the recorder or another thread are only noted.
#include <string>
#include <vector>

class services_recorder {
public:
    services_recorder();   // installs the recorders
    ~services_recorder();  // restores the real services
    services_recorder(const services_recorder&) = delete;
    services_recorder& operator=(const services_recorder&) = delete;

    std::vector<std::string> calls() const;
    void clear();
};
