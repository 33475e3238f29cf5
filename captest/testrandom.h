// The generator of the test data. Each writer holds its own, so nothing else in the process
// disturbs the sequence.
#pragma once

#include <cstdint>
#include <cstdlib>  // glibc: random_data, initstate_r, srandom_r, random_r

#include "worker/workerthread.h"

// Exactly the bytes of rand() % 256 after srand(seed), with the C runtime the program runs on.
// glibc's rand() takes a lock per call (about 70 MB/s of fill); random_r on a private state of
// the same type (TYPE_3, 128 bytes) yields the identical sequence several times faster. The
// Windows C runtime's rand() is a linear congruential generator on one 32-bit word, whose step
// is repeated here on a word of our own.
class CTestRandom {
public:
    void Seed(unsigned seed);
    // Writes kBlockSize bytes.
    void FillRandomBlock(uint8_t* buffer);

private:
#if defined(__GLIBC__)
    int32_t m_stateWords[32] = {};  // 128 bytes, int32-aligned as random_r expects
    random_data m_data = {};
#elif defined(_WIN32)
    uint32_t m_state = 1;  // what srand(seed) sets; rand() steps it
#endif
};
