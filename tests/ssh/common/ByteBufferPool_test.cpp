/*
 * Checks the buffer pool and the ByteBuffer it hands out. The pool passes ownership out through
 * get() and takes it back through add(), reusing returned buffers before it allocates. The buffer
 * tests follow the position and limit through filling, flipping, draining and compacting.
 */
#include "ssh/common/ByteBufferPool.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {

TEST(ByteBufferPoolTest, ReusesMostRecentlyReturnedBufferCleared) {
    ByteBufferPool pool(64);
    ByteBufferPtr a = pool.get();
    ByteBufferPtr b = pool.get();
    EXPECT_EQ(a->capacity(), 64u);
    EXPECT_EQ(pool.getAllocatedBuffers(), 2u);
    // Moves the position off 0, so the later check proves that the buffer was cleared on its way
    // through the pool.
    a->put(uint8_t(1));
    // The addresses are saved before the moves empty a and b, and serve only to tell the buffers
    // apart.
    ByteBuffer* rawA = a.get();
    ByteBuffer* rawB = b.get();
    pool.add(std::move(a));
    pool.add(std::move(b));
    EXPECT_EQ(pool.getFreeBuffers(), 2u);
    ByteBufferPtr first = pool.get();
    ByteBufferPtr second = pool.get();
    EXPECT_EQ(first.get(), rawB);
    EXPECT_EQ(second.get(), rawA);
    EXPECT_EQ(second->position(), 0u);
    EXPECT_EQ(second->limit(), 64u);
    EXPECT_EQ(pool.getAllocatedBuffers(), 2u);
    EXPECT_EQ(pool.getFreeBuffers(), 0u);
}

TEST(ByteBufferPoolTest, DropsForeignAndNullBuffers) {
    ByteBufferPool pool(64);
    pool.add(nullptr);
    pool.add(ByteBuffer::allocate(32));
    auto full = pool.get();
    pool.add(full->slice());  // a slice of a whole buffer has the pool's size but shares storage
    EXPECT_EQ(pool.getFreeBuffers(), 0u);
}

TEST(ByteBufferTest, FlipCompactAndSlice) {
    auto b = ByteBuffer::allocate(8);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    b->put(data);
    EXPECT_EQ(b->position(), 5u);
    b->flip();
    EXPECT_EQ(b->remaining(), 5u);
    EXPECT_EQ(b->get(), 1);
    EXPECT_EQ(b->get(), 2);
    // The unread 3, 4, 5 move to the front, and writing goes on after them at position 3.
    b->compact();
    EXPECT_EQ(b->position(), 3u);
    EXPECT_EQ(b->limit(), 8u);
    b->flip();
    uint8_t out[3];
    b->get(out);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
    EXPECT_THROW(b->get(), BufferUnderflowException);

    b->clear();
    b->put(data);
    b->flip();
    b->position(1);
    auto s = b->slice();
    // The slice starts at position 1 and spans the 4 remaining bytes, so its index 0 is index 1 of
    // b.
    EXPECT_EQ(s->capacity(), 4u);
    EXPECT_EQ(s->get(0), 2);
    s->array()[0] = 9;
    EXPECT_EQ(b->get(1), 9);  // shared storage
    EXPECT_THROW(b->position(6), IllegalArgumentException);
    EXPECT_THROW(b->limit(9), IllegalArgumentException);
    b->clear();
    uint8_t nine[9] = {};
    EXPECT_THROW(b->put(nine), BufferOverflowException);
    // Nine bytes do not fit in 8, and the failed put() leaves the position where it was.
    EXPECT_EQ(b->position(), 0u);
}

}  // namespace
}  // namespace tarnwell::ssh
