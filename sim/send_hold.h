#pragma once
// A stand-in's hold on its sends, for tests: while held, a send waits until
// released, as a send into a stalled transport would. Each stand-in keeps
// one, never destroyed, so it outlives every sending thread.
#include <condition_variable>
#include <mutex>

class send_hold {
public:
    // Called by the stand-in's send: returns at once unless held.
    void wait_while_held();
    void hold(bool on);
    // The sends waiting on the hold right now.
    int waiting();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
};
