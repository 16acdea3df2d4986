/*
 * Passes each call unchanged to the simulated board's block control and returns its result, so a
 * derived test class can fail or record one call while the others behave as usual. An override
 * that still wants the normal effect calls the same method on `sim`. Calls that the simulated
 * control makes on itself do not come back through an override.
 */
#pragma once
// A block control that hands every call to the simulated board's: a test
// derives from it and overrides only the calls it changes.
#include "device_seams.h"

struct forwarding_block : device::block_control {
    // Bound once at construction and not owned; it must outlive this object.
    device::block_control& sim = device::sim::block();
    std::unique_ptr<device::block_device> open_device(const std::string& d) override { return sim.open_device(d); }
    bool is_block_device(const std::string& p) override { return sim.is_block_device(p); }
    // The `struct` keyword is needed because the method of the same name hides the type here.
    int statvfs(const std::string& p, struct statvfs& out) override { return sim.statvfs(p, out); }
    bool is_mountpoint(const std::string& p) override { return sim.is_mountpoint(p); }
    int mount(const std::string& s, const std::string& t, const std::string& f, unsigned long fl,
              const std::string& d) override {
        return sim.mount(s, t, f, fl, d);
    }
    int umount(const std::string& t, int f) override { return sim.umount(t, f); }
    int reread_partitions(const std::string& d) override { return sim.reread_partitions(d); }
    int device_size(const std::string& d, uint64_t& b) override { return sim.device_size(d, b); }
    std::unique_ptr<device::block_device> open_device_for_writing(const std::string& d) override {
        return sim.open_device_for_writing(d);
    }
    int run_disk_tool(const std::vector<std::string>& argv, const std::string& input) override {
        return sim.run_disk_tool(argv, input);
    }
    int open_file(const std::string& p, int fl, mode_t m) override { return sim.open_file(p, fl, m); }
    ssize_t write_file(int fd, const void* data, size_t len) override { return sim.write_file(fd, data, len); }
    int close_file(int fd) override { return sim.close_file(fd); }
};
