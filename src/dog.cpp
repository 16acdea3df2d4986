/*
 * Opens the watchdog device on the first feed, keeps it alive on later ones and ends with the
 * magic close; feed_dog owns the single instance and publishes its pointer for stop_dog.
 */
#include "dog.h"

#include "config.h"
#include "device_seams.h"
#include "log.h"

namespace {
std::atomic<dog*> g_dog{nullptr};
}

dog::~dog() {
    if (open_.load()) device::watchdog().close_device();
}

void dog::feed() {
    if (g_sys.wdt_enable == 0 || stop_.load()) return;
    std::call_once(open_once_, [this] {
        if (device::watchdog().open_device() != 0) {
            log_error_c(__FILE__, "open watchdog failed.");
            return;
        }
        open_.store(true);
        device::watchdog().keepalive();
    });
    if (open_.load()) device::watchdog().keepalive();
}

void dog::stop() {
    // Set before the magic close, so that a feed starting afterwards sends no further keep-alive.
    stop_.store(true);
    if (open_.load() && device::watchdog().write_magic_close() != 1)
        log_error_c(__FILE__, "watchdog magic close write failed");
}

void feed_dog() {
    static dog instance;
    g_dog.store(&instance);
    instance.feed();
}

void stop_dog() {
    dog* d = g_dog.load();
    if (d) d->stop();
}
