// A bounded ring of block buffers between threads: one stage fills slots in order, one or more
// readers each take every slot in the same order, side by side. A writer fills on one thread
// while a second digests and a third writes the same slots; a verifier reads ahead on one
// thread while another digests. A slot is free again only once every reader has released it,
// so the ring's size bounds how far the filler runs ahead of the slowest reader, and the memory
// used; nothing is allocated per block.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class CBlockRing {
public:
    // slots buffers of slotBytes each, the first aligned for direct I/O (4,096 bytes), and the
    // others too where slotBytes is a multiple of that; `readers` readers, numbered from 0.
    CBlockRing(uint32_t slots, uint32_t slotBytes, uint32_t readers = 1);
    CBlockRing(const CBlockRing&) = delete;
    CBlockRing& operator=(const CBlockRing&) = delete;

    uint32_t SlotBytes() const { return m_slotBytes; }

    // Producer: the next free slot, waiting while the ring is full (a reader still holds the
    // slot a whole ring back); null once the ring is aborted.
    uint8_t* AcquireFree();
    // Producer: hands the slot acquired last to the readers with `length` bytes in it.
    void Commit(uint32_t length);
    // Producer: nothing more comes; each reader still gets every slot committed.
    void Close();

    // Reader `reader`: its next full slot and its length, waiting while it has read every
    // slot committed; null once it has read them all and the ring is closed, or it is aborted.
    // The slot is shared with the other readers: read it, never change it.
    const uint8_t* AcquireFull(uint32_t* length, uint32_t reader = 0);
    // Reader `reader`: done with the slot it acquired last.
    void Release(uint32_t reader = 0);

    // Either side: ends the exchange at once (an error, a stop); both sides' waits return null.
    void Abort();

private:
    // Slots released by every reader: the slowest reader's count.
    uint64_t ReleasedByAll() const;

    const uint32_t m_slots;
    const uint32_t m_slotBytes;
    const uint32_t m_readers;
    struct CFree {
        void operator()(uint8_t* memory) const;
    };
    std::unique_ptr<uint8_t, CFree> m_memory;
    std::unique_ptr<uint32_t[]> m_lengths;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_committed = 0;                // slots committed so far
    std::unique_ptr<uint64_t[]> m_released;  // slots released so far, per reader
    bool m_closed = false;
    bool m_aborted = false;
};
