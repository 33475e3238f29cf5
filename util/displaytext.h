// Text for people from bytes that the system or a stick supplied (paths, mount points, error
// sentences that hold them). Linux names are bytes, not UTF-8: a name from a stick formatted
// elsewhere can hold any byte, and a window or terminal expecting UTF-8 would drop or garble
// the whole text. No window here, so every front end shows such names the same way.
#pragma once

#include <string>
#include <string_view>

// The bytes as valid UTF-8: every byte that is not part of a well-formed UTF-8 sequence
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, a code
// point above U+10FFFF) becomes the four characters \xNN, in lower-case hex. Valid UTF-8,
// and so every ASCII text, comes back unchanged.
std::string EscapeInvalidUtf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence at the start of `rest` (1 to 4), or 0 when its
// first byte does not begin one (the bytes EscapeInvalidUtf8 escapes). `rest` is not empty.
size_t Utf8SequenceLength(std::string_view rest);
