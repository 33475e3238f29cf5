// The state the dialog owns and lends to the running worker. The dialog derives from it, so
// these are the dialog's own members; workers take it by reference and need no window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/stopevent.h"
#include "worker/capacitystate.h"

constexpr uint32_t kBlockSize = 32768;   // bytes per block of every worker
constexpr uint32_t kBufferSize = 65536;  // two halves of one block each

class CWorkerState {
public:
    CWorkerState() = default;
    CWorkerState(const CWorkerState&) = delete;
    CWorkerState& operator=(const CWorkerState&) = delete;
    // Stops and joins a worker that still runs, so it never outlives these members. A derived
    // class whose own members the worker uses (the sink it posts through) must call
    // StopAndJoinWorker in its own destructor: those members are gone by the time this runs.
    virtual ~CWorkerState();

    // Command side, on the dialog's thread.
    void ClearStopRequest();  // m_stopRequested = 0, then reset the event
    void RequestStop();       // m_stopRequested = 1, then signal the event
    // m_running = 1, then run body on a new thread (joining the previous, finished one first).
    // If no thread can be started, m_running is 0 again and std::system_error passes through.
    void LaunchWorker(std::function<void()> body);
    // Waits for the worker thread to end. Completion handlers call it: the worker clears
    // m_running just after posting its completion, and a command handled in between would
    // find a worker still running and launch nothing.
    void JoinWorker();
    // Asks a running worker to stop at its next block boundary and waits for it to end.
    void StopAndJoinWorker();

    uint8_t m_buffer[kBufferSize] = {};
    platform::CFile m_srcFile;
    platform::CFile m_dstFile;
    std::string m_srcPath;  // first job path
    std::string m_dstPath;  // second job path
    std::atomic<uint64_t> m_totalBytes{0};
    std::atomic<int> m_running{0};
    std::atomic<int> m_stopRequested{0};
    platform::CStopEvent m_hStopEvent;
    uint32_t m_writeSize = 0;

    // The capacity test's own state.
    CCapacityTestState m_capacityTest;

private:
    std::thread m_thread;
};
