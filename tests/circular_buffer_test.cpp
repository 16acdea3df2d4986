/*
 * Exercises the byte ring: writing, peeking, reading, doubling and growing on demand. Most tests
 * write a counting pattern from bytes() and compare what comes out, so lost or reordered data
 * shows as a mismatch. advance() first shifts the empty ring's positions, which makes a following
 * write run past the end of the storage.
 */
#include "circular_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Counts up from `first` and wraps after 255, so neighbouring bytes differ and a shifted copy is
// noticed.
std::vector<uint8_t> bytes(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Moves the ring's read and write positions to `offset` while empty.
void advance(circular_buffer& ring, size_t offset) {
    // ASSERT_EQ needs a function that returns void, and a failure leaves only this helper, not the
    // test that called it. An offset of 0 is used too, so empty transfers must succeed.
    std::vector<uint8_t> junk(offset);
    ASSERT_EQ(ring.in(junk.data(), offset), 0);
    ASSERT_EQ(ring.out(junk.data(), offset), 0);
}

TEST(CircularBuffer, OneByteAlwaysStaysFree) {
    circular_buffer ring;
    EXPECT_EQ(ring.capacity(), 131072u);
    auto data = bytes(131072);
    EXPECT_EQ(ring.in(data.data(), 131072), -1);
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.in(data.data(), 131071), 0);
    EXPECT_EQ(ring.size(), 131071u);
    uint8_t one = 1;
    EXPECT_EQ(ring.in(&one, 1), -1);
    EXPECT_EQ(circular_buffer(0).capacity(), 131072u);
}

TEST(CircularBuffer, WrapCasesKeepOrder) {
    // Writes and reads that end exactly at, cross, and stop short of the end.
    struct {
        size_t start, len;
    } cases[] = {{50, 100}, {100, 100}, {0, 99}, {99, 1}, {1, 99}, {60, 60}};
    // With 101 bytes of storage, start 50 and length 100 put 51 bytes at the end and 49 at the
    // front; start 1 and length 99 stop one short of the end.
    for (auto& c : cases) {
        circular_buffer ring(100 + 1);
        advance(ring, c.start);
        auto data = bytes(c.len, 7);
        ASSERT_EQ(ring.in(data.data(), c.len), 0) << c.start << "+" << c.len;
        std::vector<uint8_t> seen(c.len), got(c.len);
        ASSERT_EQ(ring.peek(seen.data(), c.len), 0);
        ASSERT_EQ(ring.out(got.data(), c.len), 0);
        EXPECT_EQ(seen, data) << c.start << "+" << c.len;
        EXPECT_EQ(got, data) << c.start << "+" << c.len;
        EXPECT_EQ(ring.size(), 0u);
    }
}

TEST(CircularBuffer, RefusalsLeaveRingUnchanged) {
    circular_buffer ring(16);
    auto data = bytes(10, 1);
    ASSERT_EQ(ring.in(data.data(), 10), 0);
    uint8_t buf[16] = {0};
    EXPECT_EQ(ring.out(buf, 0), 0);
    EXPECT_EQ(ring.peek(buf, 0), 0);
    EXPECT_EQ(ring.out(buf, 11), -1);
    // Ten bytes are held and a ring of 16 takes at most 15, so six more are refused whole instead
    // of being stored in part.
    EXPECT_EQ(ring.in(data.data(), 6), -1);
    EXPECT_EQ(ring.size(), 10u);
    ASSERT_EQ(ring.out(buf, 10), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), data);
}

TEST(CircularBuffer, DoublingAWrappedRingKeepsOrder) {
    circular_buffer ring(64);
    advance(ring, 40);
    auto data = bytes(50, 3); // wraps: 24 bytes at the end, 26 at the start
    ASSERT_EQ(ring.in(data.data(), 50), 0);
    ASSERT_EQ(ring.double_buffer(), 0);
    EXPECT_EQ(ring.capacity(), 128u);
    auto more = bytes(70, 100);
    ASSERT_EQ(ring.in(more.data(), 70), 0);
    // The 50 old and 70 new bytes make 120, which fits the 127 usable bytes after doubling.
    std::vector<uint8_t> got(120);
    ASSERT_EQ(ring.out(got.data(), 120), 0);
    data.insert(data.end(), more.begin(), more.end());
    EXPECT_EQ(got, data);
    ring.clear();
    EXPECT_EQ(ring.capacity(), 128u);
    EXPECT_EQ(ring.size(), 0u);
}

TEST(CircularBuffer, GrowthDoublesUntilTheUnitFits) {
    // A unit several times larger than the free space: one doubling is not
    // enough, the ring grows until it fits and keeps what it held.
    circular_buffer ring(1024);
    auto head = bytes(1000, 9);
    ASSERT_EQ(ring.in(head.data(), 1000), 0);
    auto unit = bytes(5000, 50);
    EXPECT_EQ(ring.in(unit.data(), unit.size()), -1);
    ASSERT_EQ(ring.in_or_grow(unit.data(), unit.size()), 0);
    // 1000 + 5000 = 6000 bytes are needed: 2048 and 4096 are too small, so the third doubling to
    // 8192 is the first that fits.
    EXPECT_EQ(ring.capacity(), 8192u);
    std::vector<uint8_t> got(6000);
    ASSERT_EQ(ring.out(got.data(), 6000), 0);
    head.insert(head.end(), unit.begin(), unit.end());
    EXPECT_EQ(got, head);
}

TEST(CircularBuffer, GrowthStopsAtTheCap) {
    circular_buffer ring(1024);
    std::vector<uint8_t> huge(circular_buffer::growth_cap); // needs one byte more than the cap
    EXPECT_EQ(ring.in_or_grow(huge.data(), huge.size()), -1);
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.in_or_grow(huge.data(), huge.size() - 1), 0);
    EXPECT_EQ(ring.capacity(), circular_buffer::growth_cap);
}

} // namespace
