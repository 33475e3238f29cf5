/*
 * Runs the body on its own thread and keeps a file error there for the worker to rethrow.
 */
#include "worker/iostage.h"

#include <utility>

#include "platform/threadname.h"

CIoStage::CIoStage(CBlockRing& ring, std::function<void()> body, const char* name)
    : m_ring(ring), m_thread([this, body = std::move(body), name] { Run(body, name); })
{}

CIoStage::~CIoStage()
{
    if (m_thread.joinable()) {
        // Frees a body still waiting on the ring, which the join would otherwise wait for.
        m_ring.Abort();
        m_thread.join();
    }
}

void CIoStage::ThrowIfFailed() const
{
    if (m_failed) {
        throw m_error;
    }
}

void CIoStage::Finish()
{
    // Leaves nothing joinable, so the destructor will not abort the ring.
    m_thread.join();
    ThrowIfFailed();
}

void CIoStage::Run(const std::function<void()>& body, const char* name)
{
    platform::NameThisThread(name);
    try {
        body();
    } catch (const platform::CFileException& e) {
        m_error = e;
        m_failed = true;
        m_ring.Abort();
    }
}
