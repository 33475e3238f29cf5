#include "dialog/dialogsink.h"

#include "dialog/windowtext.h"

void CDialogSink::Post(WorkerMessage message, int64_t lParam)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, static_cast<int>(message));
    event->SetExtraLong(static_cast<long>(lParam));  // long is 64 bits on this platform
    wxQueueEvent(&m_dialog, event);
}

void CDialogSink::PostText(WorkerMessage message, const std::string& text)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, static_cast<int>(message));
    // wxThreadEvent copies the string deeply, so it may cross threads. A path that is not
    // UTF-8 would otherwise turn the whole sentence into an empty string.
    event->SetString(DisplayText(text));
    wxQueueEvent(&m_dialog, event);
}
