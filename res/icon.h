// Icon 128 (IDR_MAINFRAME): a flash drive with a tick, as XPM images of 32x32 and 16x16
// pixels, 16 colours at most each.
#pragma once

namespace res {

extern const char* const kIcon32Xpm[];
extern const char* const kIcon16Xpm[];

}  // namespace res
