// The sink workers post through: each post becomes a wxThreadEvent queued to the dialog, with
// the message as its id (EVT_THREAD(message, handler) in the dialog's event table), the number
// as its extra long and the text as its string. Safe from any thread.
#pragma once

#include <wx/event.h>

#include "worker/messages.h"

class CDialogSink : public IWorkerSink {
public:
    explicit CDialogSink(wxEvtHandler& dialog) : m_dialog(dialog) {}

    void Post(WorkerMessage message, int64_t lParam) override;
    void PostText(WorkerMessage message, const std::string& text) override;

private:
    wxEvtHandler& m_dialog;
};
