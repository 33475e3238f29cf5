// Turns a dialog template of res/ into a wxWidgets dialog: the window with the template's
// caption, style and font, its controls in template order (the tab order), each placed by
// converting its dialog units with the dialog's own font.
#pragma once

#include <wx/dialog.h>

#include "res/dialogtemplates.h"

// Creates `dialog` (constructed with its default constructor) as template `tpl`, with
// `parent` as its parent window (nullptr: none), sized to the template, at its position.
void CreateDialogFromTemplate(wxDialog& dialog, wxWindow* parent, const res::DialogTemplate& tpl);

// Template 128's images as the icon set a window uses (32x32 and 16x16).
wxIconBundle LoadMainIcon();
