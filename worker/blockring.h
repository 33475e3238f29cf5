// A bounded ring of block buffers between two threads: one stage fills slots in order, the
// other empties them in the same order. A writer digests on one thread while another writes;
// a verifier reads ahead on one thread while another digests. The ring's size bounds how far
// one stage runs ahead of the other, and the memory used; nothing is allocated per block.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class CBlockRing {
public:
    // slots buffers of slotBytes each, the first aligned for direct I/O (4,096 bytes), and the
    // others too where slotBytes is a multiple of that.
    CBlockRing(uint32_t slots, uint32_t slotBytes);
    CBlockRing(const CBlockRing&) = delete;
    CBlockRing& operator=(const CBlockRing&) = delete;

    uint32_t SlotBytes() const { return m_slotBytes; }

    // Producer: the next free slot, waiting while the ring is full; null once the ring is
    // aborted.
    uint8_t* AcquireFree();
    // Producer: hands the slot acquired last to the consumer with `length` bytes in it.
    void Commit(uint32_t length);
    // Producer: nothing more comes; the consumer still gets every slot committed.
    void Close();

    // Consumer: the next full slot and its length, waiting while the ring is empty; null when
    // the ring is closed and empty, or aborted.
    const uint8_t* AcquireFull(uint32_t* length);
    // Consumer: gives the slot acquired last back to the producer.
    void Release();

    // Either side: ends the exchange at once (an error, a stop); both sides' waits return null.
    void Abort();

private:
    const uint32_t m_slots;
    const uint32_t m_slotBytes;
    struct CFree {
        void operator()(uint8_t* memory) const;
    };
    std::unique_ptr<uint8_t, CFree> m_memory;
    std::unique_ptr<uint32_t[]> m_lengths;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_committed = 0;  // slots committed so far
    uint64_t m_released = 0;   // slots released so far
    bool m_closed = false;
    bool m_aborted = false;
};
