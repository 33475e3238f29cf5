// The generator of the test data. Each writer holds its own, so nothing else in the process
// disturbs the sequence.
#pragma once

#include <cstdint>

#include "worker/workerthread.h"

// glibc's rand() % 256 after srand(seed): its TYPE_3 additive generator, each word the sum
// (mod 2^32) of the words 3 and 31 before it, the output a word shifted right by one. srand
// seeds 31 words from the seed and discards 310 outputs. rand() itself takes a lock per call
// (about 70 MB/s of fill); here many words are made per step of a loop the compiler vectorises.
// Builds on every platform, so either runtime's sequence can be checked anywhere.
class CGlibcRandom {
public:
    void Seed(unsigned seed);
    // Writes kBlockSize bytes, carrying on from the last fill.
    void FillRandomBlock(uint8_t* buffer);

    // The words kept between fills: the last 40 of the sequence, oldest first.
    static constexpr uint32_t kHistory = 40;

private:
    uint32_t m_history[kHistory] = {};
};

// The Windows C runtime's rand() % 256 after srand(seed): a linear congruential generator on
// one 32-bit word (times 214013 plus 2531011), the output bits 16 to 30 of the new word. Its
// steps are run in independent lanes, each a jump of several steps ahead of the last.
class CWindowsCrtRandom {
public:
    void Seed(unsigned seed) { m_state = seed; }
    // Writes kBlockSize bytes, carrying on from the last fill.
    void FillRandomBlock(uint8_t* buffer);

private:
    uint32_t m_state = 1;  // what srand(seed) sets; rand() steps it
};

// Exactly the bytes of rand() % 256 after srand(seed), with the C runtime the program runs on:
// the data of a test file, which the writer's runtime alone decides (the header's digest is all
// a check compares).
class CTestRandom {
public:
    void Seed(unsigned seed) { m_generator.Seed(seed); }
    // Writes kBlockSize bytes.
    void FillRandomBlock(uint8_t* buffer) { m_generator.FillRandomBlock(buffer); }

private:
#if defined(__GLIBC__)
    CGlibcRandom m_generator;
#elif defined(_WIN32)
    CWindowsCrtRandom m_generator;
#else
#error "No generator here that gives the bytes of this C runtime's rand()"
#endif
};
