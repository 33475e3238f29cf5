/*
 * Passes blocks through a fixed set of slots, tracked by running counts whose remainder picks the
 * slot. The producer pairs AcquireFree with Commit, and each reader pairs AcquireFull with
 * Release. One mutex guards counts and flags, while slot bytes are filled and read outside it.
 */
#include "worker/blockring.h"

#include <algorithm>
#include <new>

namespace {

constexpr size_t kAlignment = 4096;

uint8_t* AllocateAligned(size_t bytes)
{
    // The aligned form of operator new: the C runtime's aligned_alloc is missing on Windows.
    // It throws std::bad_alloc when the memory is not there.
    return static_cast<uint8_t*>(::operator new (bytes, std::align_val_t{kAlignment}));
}

}  // namespace

void CBlockRing::CFree::operator()(uint8_t* memory) const
{
    ::operator delete (memory, std::align_val_t{kAlignment});
}

CBlockRing::CBlockRing(uint32_t slots, uint32_t slotBytes, uint32_t readers)
    : m_slots(slots),
      m_slotBytes(slotBytes),
      m_readers(readers),
      m_memory(AllocateAligned(static_cast<size_t>(slots) * slotBytes)),
      m_lengths(new uint32_t[slots]),
      m_released(new uint64_t[readers]())
{}

// The caller holds m_mutex, and at least one reader must exist for a minimum.
uint64_t CBlockRing::ReleasedByAll() const
{
    return *std::min_element(m_released.get(), m_released.get() + m_readers);
}

uint8_t* CBlockRing::AcquireFree()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Slot m_committed is free once every reader has released the slot a whole ring before it.
    m_changed.wait(lock, [this] { return m_aborted || m_committed - ReleasedByAll() < m_slots; });
    if (m_aborted) {
        return nullptr;
    }
    // With 4 slots, 6 committed and the slowest reader at 3, 3 are in use and slot 6 % 4 = 2 is
    // next.
    return m_memory.get() + (m_committed % m_slots) * m_slotBytes;
}

void CBlockRing::Commit(uint32_t length)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lengths[m_committed % m_slots] = length;
        ++m_committed;
    }
    // Producer and readers wait on the same condition variable, so waking just one could pick a
    // thread that still cannot proceed.
    m_changed.notify_all();
}

void CBlockRing::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

const uint8_t* CBlockRing::AcquireFull(uint32_t* length, uint32_t reader)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t& released = m_released[reader];
    m_changed.wait(lock,
                   [this, &released] { return m_aborted || m_closed || released < m_committed; });
    // Abort wins even over unread slots, while Close ends only a reader that has caught up.
    if (m_aborted || released == m_committed) {
        return nullptr;
    }
    *length = m_lengths[released % m_slots];
    return m_memory.get() + (released % m_slots) * m_slotBytes;
}

void CBlockRing::Release(uint32_t reader)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_released[reader];
    }
    m_changed.notify_all();
}

void CBlockRing::Abort()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_aborted = true;
    }
    m_changed.notify_all();
}
