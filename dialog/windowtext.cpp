/*
 * Escapes bytes before decoding them as UTF-8, and wraps long text by counting characters since
 * the last break.
 */
#include "dialog/windowtext.h"

#include <wx/wxcrt.h>

#include "util/displaytext.h"

wxString DisplayText(std::string_view bytes)
{
    return wxString::FromUTF8(EscapeInvalidUtf8(bytes));
}

wxString WrappableText(const wxString& text)
{
    const wxUniChar kZeroWidthSpace(0x200B);
    wxString out;
    size_t unbroken = 0;
    for (const wxUniChar c : text) {
        const bool breaks = wxIsspace(c) || c == '/';
        // Tested before c is added: 60 unbroken characters gain nothing, a 61st goes after the
        // inserted space.
        if (unbroken == kLongestUnbroken && !breaks) {
            out += kZeroWidthSpace;
            unbroken = 0;
        }
        out += c;
        unbroken = breaks ? 0 : unbroken + 1;
    }
    return out;
}
