/*
 * Keeps bytes in a ring over one malloc block, with read and write offsets and a separate byte
 * count. Data enters through in or in_or_grow and leaves through out, while peek only copies it;
 * growing moves the content unwrapped into a larger block. These methods lock one recursive mutex,
 * so in_or_grow can call in while holding it, and the _locked helpers rely on their caller's lock.
 */
#include "circular_buffer.h"

#include <cstdlib>
#include <cstring>

#include "log.h"

circular_buffer::circular_buffer() {
    storage_ = static_cast<uint8_t*>(malloc(default_capacity));
    if (!storage_) {
        log_error_c(__FILE__, "circular_buffer::circular_buffer malloc return 0");
        // capacity_ stays 0, so in refuses every length until in_or_grow or double_buffer obtains
        // a block.
        return;
    }
    capacity_ = default_capacity;
}

circular_buffer::circular_buffer(size_t n) {
    if (n == 0) n = default_capacity;
    storage_ = static_cast<uint8_t*>(malloc(n));
    if (!storage_) {
        log_error_c(__FILE__, "circular_buffer::circular_buffer(size_t) malloc return 0");
        return;
    }
    capacity_ = n;
}

circular_buffer::~circular_buffer() { free(storage_); }

int circular_buffer::in(const void* data, size_t len) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // size_ never exceeds capacity_, so the subtraction cannot wrap. With capacity 8 and 5 bytes
    // held, 2 more fit and 3 are refused.
    if (len >= capacity_ - size_) return -1;
    if (len == 0) return 0;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    if (len < capacity_ - write_) {
        memcpy(storage_ + write_, src, len);
        write_ += len;
    } else {
        // Reaching the end exactly also comes here: capacity 8, write_ 6 and len 2 give first 2,
        // an empty second copy and write_ 0, which keeps write_ below capacity_.
        size_t first = capacity_ - write_;
        memcpy(storage_ + write_, src, first);
        memcpy(storage_, src + first, len - first);
        write_ = write_ + len - capacity_;
    }
    size_ += len;
    return 0;
}

int circular_buffer::in_or_grow(const void* data, size_t len) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (in(data, len) == 0) return 0;
    // One byte always stays free, so the unit needs size + len + 1 bytes.
    uint64_t need = size_ + len + 1;
    // Holding 131000 bytes and adding 200000 needs 331001, so 131072 doubles twice to 524288.
    uint64_t target = capacity_ ? capacity_ : default_capacity;
    while (target < need && target <= growth_cap / 2) target *= 2;
    if (target < need) {
        log_warn_c(__FILE__, "circular_buffer: %zu bytes do not fit (holding %zu, cap %zu bytes), dropped", len,
                   (size_t)size_, (size_t)growth_cap);
        return -1;
    }
    if (grow_to_locked(target) != 0) return -1;
    return in(data, len);
}

// Leaves read_ alone so that out and peek can share it. The caller has already checked that len
// bytes are held.
void circular_buffer::copy_out_locked(void* dest, size_t len) const {
    uint8_t* dst = static_cast<uint8_t*>(dest);
    if (len <= capacity_ - read_) {
        memcpy(dst, storage_ + read_, len);
    } else {
        size_t first = capacity_ - read_;
        memcpy(dst, storage_ + read_, first);
        memcpy(dst + first, storage_, len - first);
    }
}

int circular_buffer::out(void* dest, size_t len) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (size_ < len) return -1;
    if (len == 0) return 0;
    copy_out_locked(dest, len);
    read_ += len;
    if (read_ >= capacity_) read_ -= capacity_;
    size_ -= len;
    return 0;
}

int circular_buffer::peek(void* dest, size_t len) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (size_ < len) return -1;
    if (len == 0) return 0;
    copy_out_locked(dest, len);
    return 0;
}

void circular_buffer::clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    read_ = write_ = size_ = 0;
}

int circular_buffer::grow_to_locked(size_t new_capacity) {
    if (new_capacity > 10485760) log_debug_c(__FILE__, "circular_buffer::double_buffer try malloc %zu Kbytes", new_capacity / 1024);
    uint8_t* block = static_cast<uint8_t*>(malloc(new_capacity));
    if (!block) {
        log_error_c(__FILE__, "circular_buffer::double_buffer malloc return 0");
        return -1;
    }
    // Must run before storage_, capacity_ and read_ change, because the copy still follows the old
    // layout.
    if (size_) copy_out_locked(block, size_);
    free(storage_);
    storage_ = block;
    capacity_ = new_capacity;
    read_ = 0;
    write_ = size_;
    return 0;
}

int circular_buffer::double_buffer() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return grow_to_locked(capacity_ ? capacity_ * 2 : default_capacity);
}

size_t circular_buffer::size() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return size_;
}

size_t circular_buffer::capacity() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return capacity_;
}
