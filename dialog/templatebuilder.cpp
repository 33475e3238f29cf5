#include "dialog/templatebuilder.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/iconbndl.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#ifdef __WXGTK3__
#include "dialog/droplist_gtk.h"
#endif
#include "res/icon.h"
#include "res/resource.h"

namespace {

using res::ControlKind;

constexpr int kEditLineHeight = 14;  // dialog units

// An edit that takes the focus from the keyboard even when read-only, as the template's edits
// do: wxMSW leaves read-only single-line edits out of the tab order.
class CTabStopEdit : public wxTextCtrl {
public:
    using wxTextCtrl::wxTextCtrl;
    bool AcceptsFocusFromKeyboard() const override { return wxControl::AcceptsFocusFromKeyboard(); }
};

long DialogFlags(unsigned style)
{
    long flags = 0;
    if (style & res::kDsCaption) flags |= wxCAPTION;
    if (style & res::kDsSysMenu) flags |= wxSYSTEM_MENU | wxCLOSE_BOX;
    if (style & res::kDsMinimizeBox) flags |= wxMINIMIZE_BOX;
    // An application window never takes a parent, so it keeps its own taskbar entry.
    if (style & res::kDsAppWindow) flags |= wxDIALOG_NO_PARENT;
    // kDsModalFrame: a fixed frame, so neither wxRESIZE_BORDER nor wxMAXIMIZE_BOX.
    return flags;
}

wxWindowID ControlId(int id)
{
    return id == IDC_STATIC ? wxID_ANY : id;
}

wxWindow* CreateControl(wxDialog& dialog, const res::ControlTemplate& c)
{
    const wxWindowID id = ControlId(c.id);
    const wxString text = wxString::FromUTF8(c.text);
    const wxPoint pos = dialog.ConvertDialogToPixels(wxPoint(c.rect.left, c.rect.top));
    const wxSize size = dialog.ConvertDialogToPixels(wxSize(c.rect.width, c.rect.height));
    const long border = (c.style & res::kBorder) ? wxBORDER_SUNKEN : 0;

    switch (c.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
        auto* button = new wxButton(&dialog, id, text, pos, size, wxBU_EXACTFIT);
        if (c.kind == ControlKind::DefPushButton) button->SetDefault();
        return button;
    }
    case ControlKind::GroupBox:
        return new wxStaticBox(&dialog, id, text, pos, size);
    case ControlKind::Static: {
        const long align = (c.style & res::kCentre) ? wxALIGN_CENTRE_HORIZONTAL : wxALIGN_LEFT;
        return new wxStaticText(&dialog, id, text, pos, size, align | wxST_NO_AUTORESIZE);
    }
    case ControlKind::StaticIcon:
        return new wxStaticBitmap(&dialog, id, LoadMainIcon().GetIcon(wxSize(32, 32)), pos);
    case ControlKind::Edit: {
        const long readOnly = (c.style & res::kReadOnly) ? wxTE_READONLY : 0;
        // Single-line edits always scroll horizontally, so kAutoHScroll needs no flag.
        return new CTabStopEdit(&dialog, id, text, pos, size, readOnly | border);
    }
    case ControlKind::Progress: {
        auto* gauge = new wxGauge(&dialog, id, 100, pos, size, wxGA_HORIZONTAL | border);
        gauge->SetLabel(text);  // kept as the window text, never drawn
        return gauge;
    }
    case ControlKind::DropList: {
        // The template's height is that of the open list, which the system sizes itself.
        // Windows gives the closed list its own height, as to a template's: a height of ours
        // makes wx set the height of the selection field, which Wine draws as a black box.
        // Elsewhere the closed control gets the height of an edit line: its natural GTK height
        // would cover the control below it, so on GTK its padding goes instead.
        wxArrayString items;
        for (const char* item : c.items) items.Add(wxString::FromUTF8(item));
        const long sort = (c.style & res::kSort) ? wxCB_SORT : 0;
#ifdef __WXMSW__
        auto* list = new wxChoice(&dialog, id, pos, wxSize(size.x, wxDefaultCoord), items, sort);
#else
        const int height = dialog.ConvertDialogToPixels(wxSize(0, kEditLineHeight)).y;
        auto* list = new wxChoice(&dialog, id, pos, wxSize(size.x, height), items, sort);
#endif
#ifdef __WXGTK3__
        FitDropListToEditLine(*list);
        DropListBelow(*list);
#endif
        return list;
    }
    case ControlKind::AutoRadio: {
        // GTK's radio button needs more than the template's 10 dialog units of height (it
        // prints criticals at that size): the button keeps its natural size.
        const long group = (c.style & res::kGroup) ? wxRB_GROUP : 0;
        return new wxRadioButton(&dialog, id, text, pos, wxDefaultSize, group);
    }
    }
    wxFAIL_MSG("unknown control kind");
    return nullptr;
}

}  // namespace

void CreateDialogFromTemplate(wxDialog& dialog, wxWindow* parent, const res::DialogTemplate& tpl)
{
    dialog.Create(parent, wxID_ANY, wxString::FromUTF8(tpl.caption),
                  wxPoint(tpl.rect.left, tpl.rect.top), wxDefaultSize, DialogFlags(tpl.style));
    // Dialog units come from the font's average character size: set the font first.
    dialog.SetFont(wxFont(wxFontInfo(tpl.fontPoints).FaceName(tpl.fontFace)));
    dialog.SetClientSize(dialog.ConvertDialogToPixels(wxSize(tpl.rect.width, tpl.rect.height)));

    // Children are created in template order, which makes it the tab order. On GTK a group
    // box takes the pointer from every sibling created after it inside its frame, so the
    // tooltip of a control in the box never showed: there the boxes come last. They take no
    // focus, so the tab order stays the template's.
    const auto create = [&dialog](const res::ControlTemplate& c) {
        wxWindow* control = CreateControl(dialog, c);
        if (!(c.style & res::kTabStop) && control->AcceptsFocusFromKeyboard()) {
            control->DisableFocusFromKeyboard();
        }
    };
#ifdef __WXGTK__
    constexpr bool kGroupBoxesLast = true;
#else
    constexpr bool kGroupBoxesLast = false;
#endif
    for (const res::ControlTemplate& c : tpl.controls) {
        if (!kGroupBoxesLast || c.kind != ControlKind::GroupBox) create(c);
    }
    if (kGroupBoxesLast) {
        for (const res::ControlTemplate& c : tpl.controls) {
            if (c.kind == ControlKind::GroupBox) create(c);
        }
    }
}

wxIconBundle LoadMainIcon()
{
    wxIconBundle icons;
    icons.AddIcon(wxIcon(res::kIcon32Xpm));
    icons.AddIcon(wxIcon(res::kIcon16Xpm));
    return icons;
}
