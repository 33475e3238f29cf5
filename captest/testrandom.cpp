#include "captest/testrandom.h"

void CTestRandom::Seed(unsigned seed)
{
#if defined(__GLIBC__)
    // initstate_r picks TYPE_3 for a 128-byte state, the type of rand()'s own state; the
    // srandom_r that follows is exactly what srand(seed) does to that state.
    m_data = {};
    initstate_r(seed, reinterpret_cast<char*>(m_stateWords), sizeof m_stateWords, &m_data);
    srandom_r(seed, &m_data);
#elif defined(_WIN32)
    m_state = seed;
#else
#error "No generator here that gives the bytes of this C runtime's rand()"
#endif
}

void CTestRandom::FillRandomBlock(uint8_t* buffer)
{
#if defined(__GLIBC__)
    // random_r's TYPE_3 step, inlined: one call per byte costs two thirds of the fill's time
    // (about 400 against 1,150 MB/s here), and the fill bounds the writer. The front word
    // grows by the rear one (unsigned, wrapping), the result is that word shifted right by
    // one, and both pointers walk the 31-word ring.
    int32_t* front = m_data.fptr;
    int32_t* rear = m_data.rptr;
    int32_t* const begin = m_data.state;
    int32_t* const end = m_data.end_ptr;
    for (uint32_t i = 0; i < kBlockSize; ++i) {
        const uint32_t word = static_cast<uint32_t>(*front) + static_cast<uint32_t>(*rear);
        *front = static_cast<int32_t>(word);
        buffer[i] = static_cast<uint8_t>(word >> 1);  // (word >> 1) % 256
        if (++front == end) {
            front = begin;
        }
        if (++rear == end) {
            rear = begin;
        }
    }
    m_data.fptr = front;
    m_data.rptr = rear;
#elif defined(_WIN32)
    // rand(): the word times 214013 plus 2531011, giving bits 16 to 30 of the new word; % 256
    // keeps bits 16 to 23.
    uint32_t state = m_state;
    for (uint32_t i = 0; i < kBlockSize; ++i) {
        state = state * 214013u + 2531011u;
        buffer[i] = static_cast<uint8_t>(state >> 16);
    }
    m_state = state;
#endif
}
