// The worker machinery a front end has (the window, and each drive of the command): one thread
// at a time, its running flag, and the stop it can ask for. A worker gets a CStopToken to test
// and clears the running flag as its last act (RunWorker); it never sees the front end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/stopevent.h"

constexpr uint32_t kBlockSize = 32768;   // bytes per block of every worker
constexpr uint32_t kBufferSize = 65536;  // two halves of one block each

class IWorkerSink;

// The stop request: a flag the worker reads on every block, and an event that wakes a worker
// waiting to confirm it.
class CStopSource {
public:
    // Flag first, then the event: a worker that still sees the old flag set then waits on a
    // reset event, times out and finds the flag clear on its next pass.
    void Clear();
    // Flag before event, so a worker that sees the flag finds the event signalled at once.
    void Request();

    std::atomic<int> m_requested{0};
    platform::CStopEvent m_event;
};

// What a worker tests: whether its front end still counts it as running, and whether a stop
// was asked for. Copies refer to the same source and flag.
class CStopToken {
public:
    CStopToken(CStopSource& source, const std::atomic<int>& running)
        : m_source(&source), m_running(&running)
    {}

    bool Running() const { return *m_running != 0; }
    // The flag alone, as the block loop reads it before each block.
    bool FlagSet() const { return m_source->m_requested != 0; }
    // The flag and the event both: a request that a command is not clearing.
    bool StopRequested() const { return FlagSet() && m_source->m_event.IsSet(); }
    // Waits up to timeoutMs for the event that confirms the flag; true when it came.
    bool WaitForStop(uint32_t timeoutMs) const
    {
        return m_source->m_event.Wait(timeoutMs) == platform::CStopEvent::WaitResult::Signalled;
    }

private:
    CStopSource* m_source;
    const std::atomic<int>* m_running;
};

// What a front end lends a running worker beside its job: the stop to test, the running flag
// to clear as its last act, and the sink to post through.
struct CWorkerContext {
    CStopToken stop;
    std::atomic<int>& running;
    IWorkerSink& sink;
};

class CWorkerThread {
public:
    CWorkerThread() = default;
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;
    // Stops and joins a worker that still runs. An owner whose other members the worker uses
    // (the sink it posts through) declares this one after them, or calls StopAndJoin in its
    // own destructor: those members are gone by the time this runs.
    ~CWorkerThread();

    // Command side, on the front end's thread.
    void ClearStopRequest();
    void RequestStop();
    // m_running = 1, then run body on a new thread (joining the previous, finished one first).
    // If no thread can be started, m_running is 0 again and std::system_error passes through.
    void Launch(std::function<void()> body);
    // Waits for the worker thread to end. Completion handlers call it: the worker clears
    // m_running just after posting its completion, and a command handled in between would
    // find a worker still running and launch nothing.
    void Join();
    // Asks a running worker to stop at its next block boundary and waits for it to end.
    void StopAndJoin();

    bool StopRequested() const { return m_stop.m_requested != 0; }
    CStopToken Token() { return CStopToken(m_stop, m_running); }
    CWorkerContext Context(IWorkerSink& sink) { return {Token(), m_running, sink}; }

    std::atomic<int> m_running{0};
    CStopSource m_stop;

private:
    std::thread m_thread;
};
