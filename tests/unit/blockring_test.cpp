// The ring between a worker and its stages: order, bounds, the end of the stream, several
// readers of the same slots, and an abort that frees a side waiting on the other.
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

// A writer's digest and its writes read the same slots: each reader gets every slot, and the
// producer never refills one a slower reader still reads. Reader 1 looks at every byte twice,
// with a yield between: were slots freed by reader 0 alone, the producer would overwrite them
// under it.
TEST(BlockRing, EveryReaderGetsEverySlotUntouchedUntilItReleasesIt)
{
    constexpr uint32_t kSlots = 2;
    constexpr uint32_t kBytes = 64;
    constexpr uint32_t kCount = 2000;
    CBlockRing ring(kSlots, kBytes, 2);
    std::thread producer([&ring] {
        for (uint32_t i = 0; i < kCount; ++i) {
            uint8_t* slot = ring.AcquireFree();
            ASSERT_NE(slot, nullptr);
            std::memset(slot, static_cast<int>(i % 251), kBytes);
            ring.Commit(kBytes);
        }
        ring.Close();
    });
    const auto read = [&ring](uint32_t reader, bool slow, uint32_t* count, uint32_t* torn) {
        uint32_t length = 0;
        while (const uint8_t* slot = ring.AcquireFull(&length, reader)) {
            const uint8_t expected = static_cast<uint8_t>(*count % 251);
            for (int pass = 0; pass < (slow ? 2 : 1); ++pass) {
                for (uint32_t b = 0; b < length; ++b) {
                    *torn += slot[b] != expected ? 1 : 0;
                }
                if (slow) {
                    std::this_thread::yield();
                }
            }
            ++*count;
            ring.Release(reader);
        }
    };
    uint32_t fastCount = 0;
    uint32_t fastTorn = 0;
    std::thread fast([&] { read(0, false, &fastCount, &fastTorn); });
    uint32_t slowCount = 0;
    uint32_t slowTorn = 0;
    read(1, true, &slowCount, &slowTorn);
    fast.join();
    producer.join();
    EXPECT_EQ(fastCount, kCount);
    EXPECT_EQ(slowCount, kCount);
    EXPECT_EQ(fastTorn, 0u);
    EXPECT_EQ(slowTorn, 0u) << "a slot was refilled while the slower reader still read it";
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
