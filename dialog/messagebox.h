// The program's message boxes: a caption, a text and an OK button, or a question with Yes and
// No.
#pragma once

#include <wx/string.h>

class wxWindow;

// A modal box centred on `owner` with `text` (long paths wrap, see WrappableText) under
// `caption`, and OK only, which is the default; Esc closes it. The caption shows in the title
// bar on every platform.
void ShowMessageBox(wxWindow* owner, const wxString& text, const wxString& caption);

// The same box with one more button, labelled `extra`, beside OK: OK stays the default, and
// Enter, Esc and the close box answer as OK does. True when `extra` was pressed.
bool ShowMessageBoxWith(wxWindow* owner, const wxString& text, const wxString& caption,
                        const wxString& extra);

// The same box with Yes and No instead of OK, No the default (Enter and Esc answer No): for a
// question whose Yes does something that cannot be undone. True when the answer is Yes.
bool AskYesNo(wxWindow* owner, const wxString& text, const wxString& caption);
