/*
 * Wraps a kernel event whose handle the constructor creates and the destructor closes.
 */
#include "platform/stopevent.h"

#include <windows.h>

#include <system_error>

namespace platform {

// TRUE makes it manual-reset, so a satisfied wait leaves it set; FALSE starts it unset.
CStopEvent::CStopEvent() : m_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    if (m_event == nullptr) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "CreateEvent");
    }
}

CStopEvent::~CStopEvent()
{
    ::CloseHandle(m_event);
}

void CStopEvent::Set()
{
    ::SetEvent(m_event);
}

void CStopEvent::Reset()
{
    ::ResetEvent(m_event);
}

bool CStopEvent::IsSet() const
{
    // A timeout of 0 tests the state without blocking.
    return ::WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0;
}

CStopEvent::WaitResult CStopEvent::Wait(uint32_t timeoutMs)
{
    return ::WaitForSingleObject(m_event, timeoutMs) == WAIT_OBJECT_0 ? WaitResult::Signalled
                                                                      : WaitResult::TimedOut;
}

}  // namespace platform
