#include "worker/workerstate.h"

#include <system_error>
#include <utility>

CWorkerState::~CWorkerState()
{
    StopAndJoinWorker();
}

void CWorkerState::ClearStopRequest()
{
    // Flag first, then the event: a worker that still sees the old flag set then waits on a
    // reset event, times out and finds the flag clear on its next pass.
    m_stopRequested = 0;
    m_hStopEvent.Reset();
}

void CWorkerState::RequestStop()
{
    // Flag before event, so a worker that sees the flag finds the event signalled at once.
    m_stopRequested = 1;
    m_hStopEvent.Set();
}

void CWorkerState::LaunchWorker(std::function<void()> body)
{
    // Only called while m_running is 0, so a previous thread has done its last act and this
    // join returns at once.
    JoinWorker();
    m_running = 1;
    try {
        m_thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        // No thread, so nobody would ever clear the flag and every later command would
        // launch nothing.
        m_running = 0;
        throw;
    }
}

void CWorkerState::JoinWorker()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CWorkerState::StopAndJoinWorker()
{
    if (!m_thread.joinable()) {
        return;
    }
    // The event also wakes a worker sitting in its 1,000 ms stop wait.
    RequestStop();
    m_thread.join();
}
