// A stage of a worker's pipeline, on a thread of its own: a body that writes the slots of a
// CBlockRing the worker fills (or digests them beside the writes), or reads ahead into slots
// the worker empties. Either way the slowest side alone sets the pace.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/file.h"
#include "worker/blockring.h"

// A file error in the stage aborts the ring; the worker finds a null slot and throws the
// stage's error on its own thread, so it reaches the user as any other. The thread is always
// joined before the stage goes.
class CIoStage {
public:
    // `name`: the thread's, as the system's tools show it (at most 15 bytes).
    CIoStage(CBlockRing& ring, std::function<void()> body, const char* name = "tv-io");
    CIoStage(const CIoStage&) = delete;
    CIoStage& operator=(const CIoStage&) = delete;
    ~CIoStage();

    // After the ring gave a null slot: the stage's error if it failed (the worker's side of
    // the ring saw the abort under the ring's lock, after the error was stored).
    void ThrowIfFailed() const;
    // Waits for the stage to end (the producer has closed the ring, or the consumer has all
    // it wants) and throws its error, if any.
    void Finish();

private:
    void Run(const std::function<void()>& body, const char* name);

    CBlockRing& m_ring;
    // Written before m_failed is set, read only after it is seen set.
    platform::CFileException m_error;
    std::atomic<bool> m_failed{false};
    std::thread m_thread;
};
