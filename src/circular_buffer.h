#pragma once
// Byte FIFO over one heap block, shared by one producer and one consumer
// thread (container splitters, audio encoder sessions, resamplers, serial
// report parsers). One byte always stays free, so read == write means empty.
#include <cstddef>
#include <cstdint>
#include <mutex>

class circular_buffer {
public:
    static constexpr size_t default_capacity = 131072;
    // Growth of in_or_grow stops here: a unit that does not fit below this
    // capacity is refused.
    static constexpr size_t growth_cap = 64u << 20;

    circular_buffer();
    explicit circular_buffer(size_t n); // 0 means default_capacity
    ~circular_buffer();
    circular_buffer(const circular_buffer&) = delete;
    circular_buffer& operator=(const circular_buffer&) = delete;

    // Appends len bytes; -1 (nothing written) when len >= free space.
    int in(const void* data, size_t len);
    // in(), doubling the storage as often as needed (up to growth_cap) when
    // the unit does not fit. -1 (logged, nothing written) when it cannot.
    int in_or_grow(const void* data, size_t len);
    // Removes the len oldest bytes into dest; -1 (nothing removed) when fewer
    // are held.
    int out(void* dest, size_t len);
    // As out() but leaves the bytes in the ring.
    int peek(void* dest, size_t len) const;
    // Empties the ring; the storage keeps its size.
    void clear();
    // Doubles the capacity keeping the content, which then starts at offset
    // 0. -1 (ring unchanged) when the block cannot be allocated.
    int double_buffer();

    size_t size() const;
    size_t capacity() const;
    // The ring's own lock, for users that read size() and out() as one step.
    std::recursive_mutex& mutex() const { return mutex_; }

private:
    int grow_to_locked(size_t new_capacity);
    void copy_out_locked(void* dest, size_t len) const;

    uint64_t capacity_ = 0;
    uint64_t read_ = 0;
    uint64_t write_ = 0;
    uint64_t size_ = 0;
    uint8_t* storage_ = nullptr;
    mutable std::recursive_mutex mutex_;
};
