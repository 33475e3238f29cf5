// GTK's drop-down list is taller than an edit line: its button pads the text above and below.
// The dialog gives the closed list the height of an edit line, so GTK clipped the bottom of
// the text: descenders and underscores vanished ("SANDISK_64" read "SANDISK 64").
#pragma once

class wxChoice;

// Drops that padding for `list`, so its text fits the edit line's height whole.
void FitDropListToEditLine(wxChoice& list);

// GTK opens a drop-down list with its selected item over the control and shrinks it, down to
// one item between scroll arrows, to what fits on the screen from there. Opens `list` below
// the control instead (above it when the room below is short), as a Windows drop-down opens.
void DropListBelow(wxChoice& list);
