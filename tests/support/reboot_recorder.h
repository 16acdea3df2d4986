#pragma once
// A reboot seam for in-process tests: records what the reboot path asks
// ("reboot <request>", "exit <status>") instead of doing it. Make it a
// static object: the reboot functions' detached exit threads reach it late.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "device_seams.h"

class reboot_recorder : public device::reboot_control {
public:
    void reboot(const std::string& request) override;
    void exit_process(int status) override;
    std::vector<std::string> events() const;
    void clear();
    // True once `exits` exits were asked, waiting up to `ms`.
    bool wait_for_exits(size_t exits, int ms);

private:
    mutable std::mutex mutex_;
    std::condition_variable exited_;
    std::vector<std::string> events_;
    size_t exits_ = 0;
};
