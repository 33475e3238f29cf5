// The program's one way to show a message box: a caption, a text and an OK button.
#pragma once

#include <wx/string.h>

class wxWindow;

// A modal box centred on `owner` with `text` (long paths wrap, see WrappableText) under
// `caption`, and OK only, which is the default; Esc closes it. The caption shows in the title
// bar on every platform.
void ShowMessageBox(wxWindow* owner, const wxString& text, const wxString& caption);
