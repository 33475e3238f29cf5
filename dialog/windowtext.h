// Text on its way into the window: bytes from the system or a stick made safe to show, and
// long unbroken runs (paths) given places where a message box may wrap them.
#pragma once

#include <cstddef>
#include <string_view>

#include <wx/string.h>

// Bytes (paths, error sentences that hold them) as text for the window: valid UTF-8 as it
// is, any other byte as \xNN, so no text is ever lost or emptied by the conversion.
wxString DisplayText(std::string_view bytes);

// A GTK message box wraps its text only where a line may break, and a path is one word: a
// long one makes the box wider than the screen. After every kLongestUnbroken characters with
// neither a space nor a '/' (after which lines already break) comes a zero-width space, so
// the text looks the same and wraps. Shorter runs, and so most texts, come back unchanged.
constexpr size_t kLongestUnbroken = 60;  // the width of the box's label, in characters
wxString WrappableText(const wxString& text);
