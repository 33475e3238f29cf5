// Resource ids of the program: dialog templates, controls, the icon, the string table, the
// system-menu commands and the timers.
#pragma once

// Dialog templates.
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_TALLYVANE_DIALOG = 102;

// Icon and strings.
constexpr int IDR_MAINFRAME = 128;
constexpr int IDS_ABOUTBOX = 101;
constexpr int IDS_SHOWMAP = 103;
constexpr int IDS_PROBE = 104;
constexpr int IDS_SHRINK = 105;

// System-menu commands. Window commands keep their low four bits for the system's own use,
// so the dialog compares ids masked with 0xFFF0.
constexpr unsigned IDM_ABOUTBOX = 0x0010;
constexpr unsigned IDM_SHOWMAP = 0x0040;  // the map of the last run (dialog/runmap.cpp)
constexpr unsigned IDM_PROBE = 0x0030;  // the block-level probe of the selected drive
constexpr unsigned IDM_SHRINK = 0x0050;  // the drive of the last verdict cut to what it holds

// Timers of the main dialog.
constexpr int IDT_ELAPSED = 1000;        // one tick a second while an operation runs
constexpr int IDT_DRIVE_REFRESH = 1001;  // one-shot, 1 ms: rebuilds the drive list

// A control without an id of its own.
constexpr int IDC_STATIC = -1;

// Button ids of the predefined commands. windows.h has it already, as a macro of this value.
#ifndef IDOK
constexpr int IDOK = 1;
#endif

// Controls of dialog 102 (main dialog).
constexpr int IDC_STOP = 1000;
constexpr int IDC_SRC_BROWSE = 1002;
constexpr int IDC_SRC = 1003;
constexpr int IDC_DST = 1004;
constexpr int IDC_DST_BROWSE = 1005;
constexpr int IDC_PROGRESS_BENCH = 1006;  // "Progress1"
constexpr int IDC_START = 1007;
constexpr int IDC_OPERATION = 1008;
constexpr int IDC_BYTES = 1009;
constexpr int IDC_TIME = 1011;
constexpr int IDC_RATE = 1012;
constexpr int IDC_OP_READ = 1013;
constexpr int IDC_OP_WRITE = 1014;
constexpr int IDC_OP_COPY = 1015;
constexpr int IDC_OP_COMPARE = 1016;
constexpr int IDC_WRITE_SIZE = 1017;  // nothing reads it
constexpr int IDC_DIFF_OFFSET = 1023;
constexpr int IDC_DRIVE = 1024;
constexpr int IDC_CAPACITY = 1025;
constexpr int IDC_FREE_SPACE = 1026;
constexpr int IDC_PROGRESS_TEST = 1027;  // "Progress2"
constexpr int IDC_TEST_COPY = 1028;
constexpr int IDC_TEST_COMPARE = 1029;
constexpr int IDC_STATUS = 1030;
constexpr int IDC_PERCENT = 1031;
constexpr int IDC_DIALOG_SIZE = 1032;  // marker of the compact cut

// Controls of dialog 100 (About box).
constexpr int IDC_COMPANY = 1033;  // the maker line
