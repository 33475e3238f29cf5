// Dialog templates as data, in the manner of a resource script: a dialog's caption, size and
// font, and its controls in template order (which is also the tab order). Rectangles are in
// dialog units; the dialog code converts them with the dialog's font. No window code here.
#pragma once

#include <span>

namespace res {

enum class ControlKind {
    PushButton,
    DefPushButton,  // the button Enter presses
    GroupBox,
    Static,      // static text
    StaticIcon,  // shows icon 128
    Edit,        // single-line edit
    Progress,    // progress bar, range 0 to 100 unless set otherwise
    DropList,    // combo box that only lists (no typing)
    AutoRadio,   // radio button that checks itself and clears its group
};

// Control styles, one bit each.
enum ControlStyle : unsigned {
    kTabStop = 1u << 0,
    kGroup = 1u << 1,  // first control of a group (radio buttons)
    kBorder = 1u << 2,
    kAutoHScroll = 1u << 3,
    kReadOnly = 1u << 4,
    kSort = 1u << 5,  // list items sorted
    kVScroll = 1u << 6,
    kCentre = 1u << 7,  // text centred
};

// Dialog styles, one bit each.
enum DialogStyle : unsigned {
    kDsCaption = 1u << 0,
    kDsSysMenu = 1u << 1,
    kDsMinimizeBox = 1u << 2,
    kDsModalFrame = 1u << 3,  // fixed-size frame: no sizing border
    kDsVisible = 1u << 4,
    kDsAppWindow = 1u << 5,  // an own taskbar entry
};

struct Rect {
    int left, top, width, height;  // dialog units
};

struct ControlTemplate {
    int id;  // IDC_STATIC (-1) for a control without an id of its own
    ControlKind kind;
    const char* text;  // "" for none; a progress bar's window text is never shown
    Rect rect;
    unsigned style;                      // ControlStyle bits
    std::span<const char* const> items;  // initial list items of a combo box
};

struct DialogTemplate {
    int id;
    const char* caption;
    Rect rect;
    const char* fontFace;
    int fontPoints;
    unsigned style;  // DialogStyle bits
    std::span<const ControlTemplate> controls;
};

// Templates 102 (main dialog) and 100 (About box); nullptr for any other id.
const DialogTemplate* FindDialogTemplate(int id);

// The string table: the text of a string id, "" for an id without text.
const char* LoadResString(int id);

}  // namespace res
