#include "captest/testrandom.h"

#include <cstring>

namespace {

// Words made per pass over the stack buffer: a block is made in a few passes, each keeping
// the buffer in the first level of cache.
constexpr uint32_t kChunkWords = 1024;
static_assert(kBlockSize % kChunkWords == 0, "whole chunks make a block");

// The Windows runtime's step, and where `steps` steps take a state: multiplier * state +
// increment.
constexpr uint32_t kCrtMultiplier = 214013u;
constexpr uint32_t kCrtIncrement = 2531011u;

struct CJump {
    uint32_t multiplier = 1;
    uint32_t increment = 0;
};

constexpr CJump JumpOf(uint32_t steps)
{
    CJump jump;
    for (uint32_t i = 0; i < steps; ++i) {
        jump.multiplier *= kCrtMultiplier;
        jump.increment = jump.increment * kCrtMultiplier + kCrtIncrement;
    }
    return jump;
}

// Lanes of the Windows generator: one 16-byte store per step of all of them.
constexpr uint32_t kCrtLanes = 16;
static_assert(kBlockSize % kCrtLanes == 0, "whole steps of the lanes make a block");
constexpr CJump kLaneJump = JumpOf(kCrtLanes);
constexpr CJump kBlockJump = JumpOf(kBlockSize);

}  // namespace

void CGlibcRandom::Seed(unsigned seed)
{
    // srand: 31 words, each 16807 times the one before modulo 2^31 - 1 (without overflowing 31
    // bits, on the seed as a signed word, as glibc computes it); seed 0 is taken as 1.
    int32_t seeded[31];
    int32_t word = static_cast<int32_t>(seed == 0 ? 1u : seed);
    seeded[0] = word;
    for (int i = 1; i < 31; ++i) {
        const int64_t hi = word / 127773;
        const int64_t lo = word % 127773;
        word = static_cast<int32_t>(16807 * lo - 2836 * hi);
        if (word < 0) {
            word += 2147483647;
        }
        seeded[i] = word;
    }
    // As a sequence, each word the sum of those 3 and 31 before it: glibc's first output adds
    // seeded[0] to seeded[3], so seeded[3..30] come first and seeded[0..2] last. srand then
    // discards 310 outputs.
    constexpr int kDiscarded = 310;
    uint32_t words[31 + kDiscarded];
    for (int i = 0; i < 31; ++i) {
        words[i] = static_cast<uint32_t>(seeded[(i + 3) % 31]);
    }
    for (int i = 31; i < 31 + kDiscarded; ++i) {
        words[i] = words[i - 31] + words[i - 3];
    }
    std::memcpy(m_history, words + 31 + kDiscarded - kHistory, sizeof m_history);
}

void CGlibcRandom::FillRandomBlock(uint8_t* buffer)
{
    // x[n] = x[n-3] + x[n-31], with x[n-3], x[n-6] and x[n-9] replaced by what they are sums
    // of: x[n] = x[n-12] + x[n-31] + x[n-34] + x[n-37] + x[n-40]. No word depends on any of
    // the 11 before it, so the loop runs 4 words (or more) at once, and the word 12 back,
    // written 3 vector steps before, is still in a register; the others lie far enough back
    // to be in the cache, not in flight. The bytes are taken in a second loop, which packs 16
    // words to 16 bytes at a time.
    uint32_t words[kHistory + kChunkWords];
    std::memcpy(words, m_history, sizeof m_history);
    for (uint32_t done = 0; done < kBlockSize; done += kChunkWords) {
#if defined(__GNUC__)
#pragma GCC unroll 3
#endif
        for (uint32_t i = 0; i < kChunkWords; ++i) {
            words[kHistory + i] =
                words[i] + words[i + 3] + words[i + 6] + words[i + 9] + words[i + 28];
        }
        for (uint32_t i = 0; i < kChunkWords; ++i) {
            buffer[done + i] = static_cast<uint8_t>(words[kHistory + i] >> 1);
        }
        std::memcpy(words, words + kChunkWords, sizeof m_history);
    }
    std::memcpy(m_history, words, sizeof m_history);
}

void CWindowsCrtRandom::FillRandomBlock(uint8_t* buffer)
{
    // Lane j makes outputs j, j + 16, j + 32...: it starts j + 1 steps on and jumps 16 at a
    // time. The lanes are independent, so the compiler runs them side by side.
    uint32_t lanes[kCrtLanes];
    uint32_t state = m_state;
    for (uint32_t j = 0; j < kCrtLanes; ++j) {
        state = state * kCrtMultiplier + kCrtIncrement;
        lanes[j] = state;
    }
    for (uint32_t i = 0; i < kBlockSize; i += kCrtLanes) {
        for (uint32_t j = 0; j < kCrtLanes; ++j) {
            buffer[i + j] = static_cast<uint8_t>(lanes[j] >> 16);  // (bits 16 to 30) % 256
            lanes[j] = lanes[j] * kLaneJump.multiplier + kLaneJump.increment;
        }
    }
    m_state = m_state * kBlockJump.multiplier + kBlockJump.increment;
}
