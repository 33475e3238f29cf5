// The ring between a worker and its I/O stage: order, bounds, the end of the stream, and an
// abort that frees a side waiting on the other.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "worker/blockring.h"

namespace {

TEST(BlockRing, ConsumerGetsEverySlotInOrderThenTheEnd)
{
    CBlockRing ring(3, 8);
    std::thread producer([&ring] {
        for (uint32_t i = 1; i <= 10; ++i) {
            uint8_t* slot = ring.AcquireFree();
            ASSERT_NE(slot, nullptr);
            std::memset(slot, static_cast<int>(i), i % 8 + 1);
            ring.Commit(i % 8 + 1);
        }
        ring.Close();
    });
    std::vector<uint32_t> seen;
    uint32_t length = 0;
    while (const uint8_t* slot = ring.AcquireFull(&length)) {
        EXPECT_EQ(length, (seen.size() + 1) % 8 + 1);
        seen.push_back(slot[0]);
        ring.Release();
    }
    producer.join();
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(BlockRing, AbortFreesAProducerWaitingOnAFullRing)
{
    CBlockRing ring(2, 8);
    ASSERT_NE(ring.AcquireFree(), nullptr);
    ring.Commit(8);
    ASSERT_NE(ring.AcquireFree(), nullptr);
    ring.Commit(8);
    // Full: the next acquire waits until the consumer, here failing, aborts.
    std::thread consumer([&ring] { ring.Abort(); });
    EXPECT_EQ(ring.AcquireFree(), nullptr);
    consumer.join();
    uint32_t length = 0;
    EXPECT_EQ(ring.AcquireFull(&length), nullptr) << "an aborted ring hands nothing on";
}

TEST(BlockRing, AbortFreesAConsumerWaitingOnAnEmptyRing)
{
    CBlockRing ring(2, 8);
    std::thread producer([&ring] { ring.Abort(); });
    uint32_t length = 0;
    EXPECT_EQ(ring.AcquireFull(&length), nullptr);
    producer.join();
}

}  // namespace
