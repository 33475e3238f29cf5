#include "worker/workerthread.h"

#include <system_error>
#include <utility>

void CStopSource::Clear()
{
    m_requested = 0;
    m_event.Reset();
}

void CStopSource::Request()
{
    m_requested = 1;
    m_event.Set();
}

CWorkerThread::~CWorkerThread()
{
    StopAndJoin();
}

void CWorkerThread::ClearStopRequest()
{
    m_stop.Clear();
}

void CWorkerThread::RequestStop()
{
    m_stop.Request();
}

void CWorkerThread::Launch(std::function<void()> body)
{
    // Only called while m_running is 0, so a previous thread has done its last act and this
    // join returns at once.
    Join();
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

void CWorkerThread::Join()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CWorkerThread::StopAndJoin()
{
    if (!m_thread.joinable()) {
        return;
    }
    // The event also wakes a worker sitting in its 1,000 ms stop wait.
    RequestStop();
    m_thread.join();
}
