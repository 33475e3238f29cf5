// Dialog templates 102 (main dialog) and 100 (About box), and the string table.
#include "res/dialogtemplates.h"
#include "res/resource.h"

namespace res {
namespace {

using K = ControlKind;

// Base style of the "..." , Start, Stop, Copy, Compare and marker buttons. The About box's OK
// spells its flags out instead, because it adds kGroup.
constexpr unsigned kButton = kTabStop;
// The two path fields are 145 units wide and a path can be far longer, so the text has to scroll
// sideways as it is typed.
constexpr unsigned kPathEdit = kTabStop | kBorder | kAutoHScroll;
// The path style plus kReadOnly, for the capacity and free-space figures. Keeping kTabStop leaves
// both in the tab order although nothing can be typed there.
constexpr unsigned kFigureEdit = kTabStop | kBorder | kAutoHScroll | kReadOnly;

// Shown in this order because the Size list, unlike the drive list, has no kSort: sorted as text,
// "10 MB" would come before "2 MB".
constexpr const char* kWriteSizes[] = {
    "1 MB", "2 MB", "5 MB", "10 MB", "20 MB", "50 MB", "100 MB", "200 MB", "500 MB", "1000 MB",
};

// Template order is the tab order: the benchmark panel's browse button 1002 comes first.
// The combo boxes' heights are those of their open lists.
constexpr ControlTemplate kMainControls[] = {
    {IDC_SRC_BROWSE, K::PushButton, "...", {385, 55, 15, 14}, kButton, {}},
    {IDC_STATIC, K::GroupBox, " File ", {205, 40, 205, 75}, 0, {}},
    {IDC_SRC, K::Edit, "", {235, 55, 145, 14}, kPathEdit, {}},
    {IDC_PROGRESS_BENCH, K::Progress, "Progress1", {215, 175, 185, 14}, kBorder, {}},
    {IDC_START, K::PushButton, "Start", {325, 200, 40, 14}, kButton, {}},
    {IDC_OPERATION, K::Static, "Read File", {215, 135, 50, 8}, 0, {}},
    {IDC_BYTES, K::Static, "", {300, 135, 100, 8}, 0, {}},
    {IDC_STATIC, K::GroupBox, " Statistic ", {205, 120, 205, 75}, 0, {}},
    {IDC_STATIC, K::Static, "Time  elapsed", {215, 145, 45, 8}, kCentre, {}},
    {IDC_TIME, K::Static, "00:00:00", {300, 145, 100, 8}, 0, {}},
    {IDC_STOP, K::PushButton, "Stop", {371, 200, 40, 14}, kButton, {}},
    {IDC_STATIC, K::Static, "Transfer rate (kB/s)", {215, 155, 65, 8}, 0, {}},
    {IDC_STATIC, K::Static, ":", {285, 155, 8, 8}, 0, {}},
    {IDC_STATIC, K::Static, ":", {285, 135, 8, 8}, 0, {}},
    {IDC_RATE, K::Static, "", {300, 155, 30, 8}, 0, {}},
    {IDC_STATIC, K::Static, ":", {285, 145, 8, 8}, 0, {}},
    {IDC_STATIC, K::GroupBox, " Operation ", {205, 5, 205, 30}, 0, {}},
    {IDC_STATIC, K::Static, "Src", {215, 60, 12, 8}, 0, {}},
    {IDC_STATIC, K::Static, "Dst", {215, 75, 12, 8}, 0, {}},
    {IDC_DST, K::Edit, "", {235, 70, 145, 14}, kPathEdit, {}},
    {IDC_DST_BROWSE, K::PushButton, "...", {385, 70, 15, 14}, kButton, {}},
    {IDC_STATIC, K::Static, "Size", {235, 95, 15, 8}, 0, {}},
    {IDC_WRITE_SIZE, K::DropList, "", {265, 90, 48, 30}, kTabStop | kVScroll, kWriteSizes},
    {IDC_OP_READ, K::AutoRadio, "Read", {215, 20, 33, 10}, kGroup, {}},
    {IDC_OP_WRITE, K::AutoRadio, "Write", {260, 20, 33, 10}, 0, {}},
    {IDC_OP_COPY, K::AutoRadio, "Copy", {305, 20, 33, 10}, 0, {}},
    {IDC_OP_COMPARE, K::AutoRadio, "Compare", {355, 20, 45, 10}, 0, {}},
    {IDC_STATIC, K::Static, "Difference at offset ", {215, 165, 66, 8}, 0, {}},
    {IDC_STATIC, K::Static, ":", {285, 165, 8, 8}, 0, {}},
    {IDC_DIFF_OFFSET, K::Static, "", {300, 165, 100, 8}, 0, {}},
    {IDC_STATIC, K::GroupBox, "Drive Information", {5, 5, 165, 60}, 0, {}},
    {IDC_STATIC, K::Static, "Drive", {15, 18, 18, 8}, 0, {}},
    {IDC_DRIVE, K::DropList, "", {60, 15, 95, 30}, kTabStop | kSort | kVScroll, {}},
    {IDC_STATIC, K::Static, "Capacity", {15, 33, 29, 8}, 0, {}},
    {IDC_CAPACITY, K::Edit, "", {60, 30, 95, 14}, kFigureEdit, {}},
    {IDC_STATIC, K::Static, "Free Space", {15, 48, 38, 8}, 0, {}},
    {IDC_FREE_SPACE, K::Edit, "", {60, 45, 95, 14}, kFigureEdit, {}},
    {IDC_STATIC, K::GroupBox, "Status", {5, 70, 165, 35}, 0, {}},
    {IDC_PROGRESS_TEST, K::Progress, "Progress2", {60, 85, 85, 14}, kBorder, {}},
    {IDC_TEST_COPY, K::PushButton, "Copy", {60, 110, 50, 14}, kButton, {}},
    {IDC_TEST_COMPARE, K::PushButton, "Compare", {120, 110, 50, 14}, kButton, {}},
    {IDC_STATUS, K::Static, "Progress", {15, 88, 40, 8}, 0, {}},
    {IDC_PERCENT, K::Static, "100%", {147, 88, 20, 8}, 0, {}},
    {IDC_DIALOG_SIZE, K::PushButton, "DialogSize", {180, 130, 10, 14}, kButton, {}},
};

// The maker line needs an id of its own so that its text can be set at run time, while the icon
// and the slogan share IDC_STATIC. The lowest control, OK, ends at 65 + 14 = 79, inside the box's
// height of 88; a line added below it needs a taller box.
constexpr ControlTemplate kAboutControls[] = {
    {IDC_STATIC, K::StaticIcon, "", {11, 17, 20, 20}, 0, {}},
    // The maker line is set when the box opens.
    {IDC_COMPANY, K::Static, "", {45, 25, 120, 8}, kCentre, {}},
    {IDC_STATIC, K::Static, "Is your drive what it says?", {45, 40, 119, 8}, kCentre, {}},
    {IDOK, K::DefPushButton, "OK", {90, 65, 32, 14}, kTabStop | kGroup, {}},
};

// The rectangle is the full size, with both panels. The DialogSize marker at 180, 130 lies between
// them: the drive side ends at 5 + 165 = 170 across and 110 + 14 = 124 down, and the benchmark
// side starts at 205. A control moved across that point would change sides in the compact cut.
constexpr DialogTemplate kMainDialog = {
    IDD_TALLYVANE_DIALOG,
    "Tallyvane",
    {0, 0, 437, 233},
    "Arial",
    8,
    kDsVisible | kDsCaption | kDsSysMenu | kDsMinimizeBox | kDsModalFrame | kDsAppWindow,
    kMainControls,
};

// Unlike the main dialog it leaves out kDsVisible, kDsMinimizeBox and kDsAppWindow.
constexpr DialogTemplate kAboutDialog = {
    IDD_ABOUTBOX,    "About", {0, 0, 207, 88},
    "MS Sans Serif", 8,       kDsCaption | kDsSysMenu | kDsModalFrame,
    kAboutControls,
};

}  // namespace

// The result points at a constant that lives as long as the program, so the caller may keep it and
// must not free it.
const DialogTemplate* FindDialogTemplate(int id)
{
    switch (id) {
    case IDD_TALLYVANE_DIALOG:
        return &kMainDialog;
    case IDD_ABOUTBOX:
        return &kAboutDialog;
    // Null marks an id without a template; a new dialog needs its own case here besides its
    // constant.
    default:
        return nullptr;
    }
}

// Returns string literals, so nothing is to be freed. The '&' marks the access key of a menu
// entry: "Show &map..." answers to M.
const char* LoadResString(int id)
{
    switch (id) {
    case IDS_ABOUTBOX:
        return "&About";
    case IDS_SHOWMAP:
        return "Show &map...";
    case IDS_PROBE:
        return "&Probe the drive...";
    case IDS_SHRINK:
        return "Make the drive &safe to use...";
    // An unknown id gives an empty text, not null, so the result can be used as a string
    // unchecked.
    default:
        return "";
    }
}

}  // namespace res
