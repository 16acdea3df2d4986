#pragma once
// The unit of media and data exchange between threads: a shared reference to
// a heap byte block plus a fixed set of metadata fields. Copies share bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "log.h"

namespace axis {

struct buffer {
    uint8_t* data = nullptr;
    uint64_t capacity = 0;
    uint64_t length = 0;
    buffer() = default;
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    ~buffer() { free(data); }
};

class shared_buffer {
public:
    shared_buffer() : block_(std::make_shared<buffer>()) {}
    shared_buffer(const uint8_t* bytes, uint64_t n) : shared_buffer() { assign(bytes, n); }

    // Grows the storage (never shrinks it) and sets the length to n.
    bool resize(uint64_t n) {
        buffer& b = *block_;
        if (b.capacity < n) {
            uint8_t* p = static_cast<uint8_t*>(malloc(n));
            if (p == nullptr) {
                log_error_c("shared_buffer", "buffer::reserve malloc return 0");
                return false;
            }
            if (b.data && b.length) memcpy(p, b.data, b.length < n ? b.length : n);
            free(b.data);
            b.data = p;
            b.capacity = n;
        }
        b.length = n;
        return true;
    }

    bool assign(const void* bytes, uint64_t n) {
        if (!resize(n)) return false;
        if (n) memcpy(block_->data, bytes, n);
        return true;
    }

    // Appends n bytes, the storage growing at least twofold (to `first`
    // bytes at first) so that many small appends copy little; false when it
    // cannot.
    bool append_gathering(const void* bytes, uint64_t n, uint64_t first = 65536) {
        buffer& b = *block_;
        const uint64_t need = b.length + n;
        if (b.capacity < need) {
            uint64_t grow = b.capacity * 2 > first ? b.capacity * 2 : first;
            const uint64_t length = b.length;
            if (!resize(need > grow ? need : grow)) return false;
            b.length = length;
        }
        return append(bytes, n);
    }

    // Gives the storage beyond the length back to the allocator, which
    // shrinks a block in place: a buffer that stays queued for a while then
    // holds no more than its bytes. Only before the buffer is shared: the
    // bytes may move.
    void shrink_to_fit() {
        buffer& b = *block_;
        if (b.data == nullptr || b.length == 0 || b.capacity - b.length < 4096) return;
        void* p = realloc(b.data, b.length);
        if (p == nullptr) return;
        b.data = static_cast<uint8_t*>(p);
        b.capacity = b.length;
    }

    // Appends n bytes; false when storage could not grow.
    bool append(const void* bytes, uint64_t n) {
        uint64_t old = block_->length;
        if (!resize(old + n)) return false;
        if (n) memcpy(block_->data + old, bytes, n);
        return true;
    }

    uint8_t* data() const { return block_->data; }
    uint64_t length() const { return block_->length; }
    uint64_t size() const { return block_->length; }
    uint64_t capacity() const { return block_->capacity; }
    long use_count() const { return block_.use_count(); }

    int32_t meta[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::string text1;
    std::string text2;
    int32_t value32 = 0;
    uint64_t pts = 0;
    uint64_t value64 = 0;

private:
    std::shared_ptr<buffer> block_;
};

// A FIFO guarded by a recursive mutex; producers check `size()` against their
// limit before pushing (each queue has one producer).
template <typename T>
class sync_list {
public:
    void push_back(const T& value) {
        std::lock_guard<std::recursive_mutex> g(lock);
        items.push_back(value);
        ++count;
    }

    std::pair<bool, T> get_front() {
        std::lock_guard<std::recursive_mutex> g(lock);
        if (items.empty()) return {false, T()};
        T value = std::move(items.front());
        items.pop_front();
        --count;
        return {true, std::move(value)};
    }

    void clear() {
        std::lock_guard<std::recursive_mutex> g(lock);
        items.clear();
        count = 0;
    }

    uint64_t size() {
        std::lock_guard<std::recursive_mutex> g(lock);
        return count;
    }

    bool empty() { return size() == 0; }

    std::list<T> items;
    uint64_t count = 0;
    std::recursive_mutex lock;
};

// A hash map guarded by a mutex. Callers needing more than one operation
// under the lock take `lock` and use `items` directly.
template <typename K, typename V>
class sync_unordered_map {
public:
    // Copies the value out under the lock when the key is present.
    bool find(const K& key, V& out) {
        std::lock_guard<std::mutex> g(lock);
        auto it = items.find(key);
        if (it == items.end()) return false;
        out = it->second;
        return true;
    }

    // Assigns value to every key of the set that is present; others are ignored.
    void set(const std::set<K>& keys, const V& value) {
        std::lock_guard<std::mutex> g(lock);
        for (const K& k : keys) {
            auto it = items.find(k);
            if (it != items.end()) it->second = value;
        }
    }

    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return items.size();
    }

    std::unordered_map<K, V> items;
    std::mutex lock;
};

} // namespace axis
