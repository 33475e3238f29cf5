// The sink workers post through: each post becomes a wxThreadEvent queued to the dialog, with
// the message as its id (EVT_THREAD(message, handler) in the dialog's event table), the number
// as its payload (PostedNumber reads it back) and the text as its string. Safe from any thread.
#pragma once

#include <wx/event.h>

#include <cstdint>

#include "worker/messages.h"

class CDialogSink : public IWorkerSink {
public:
    explicit CDialogSink(wxEvtHandler& dialog) : m_dialog(dialog) {}

    void Post(WorkerMessage message, int64_t lParam) override;
    void PostText(WorkerMessage message, const std::string& text) override;

private:
    wxEvtHandler& m_dialog;
};

// The whole 64-bit number of a Post.
int64_t PostedNumber(const wxThreadEvent& event);
