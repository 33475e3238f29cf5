#include "dialog/dialogsink.h"

#include "dialog/windowtext.h"

void CDialogSink::Post(WorkerMessage message, int64_t lParam)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, static_cast<int>(message));
    // Not the event's extra long: a long is 32 bits on Windows, and counts pass 2 GiB.
    event->SetPayload(lParam);
    wxQueueEvent(&m_dialog, event);
}

int64_t PostedNumber(const wxThreadEvent& event)
{
    return event.GetPayload<int64_t>();
}

void CDialogSink::PostText(WorkerMessage message, const std::string& text)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, static_cast<int>(message));
    // wxThreadEvent copies the string deeply, so it may cross threads. A path that is not
    // UTF-8 would otherwise turn the whole sentence into an empty string.
    event->SetString(DisplayText(text));
    event->SetPayload(int64_t{0});  // no number
    wxQueueEvent(&m_dialog, event);
}
