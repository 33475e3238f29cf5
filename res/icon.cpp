// Icon 128: a flash drive with a tick. XPM, one character a pixel; " " is transparent.
#include "res/icon.h"

namespace res {

// The first string gives width, height, number of colours and characters per pixel. Nine colour
// lines and then 32 rows of 32 characters must follow, as the array carries no length and a reader
// goes by these numbers. A new colour needs its own line and a higher count. Keys differ by case:
// B is the bright blue and b the dark one. The header's extern declaration gives this const array
// external linkage; without it the name would stay local to this file.
const char* const kIcon32Xpm[] = {"32 32 9 1",
                                  "  c None",
                                  "B c #0000FF",
                                  "G c #008000",
                                  "L c #00FF00",
                                  "b c #000080",
                                  "g c #808080",
                                  "k c #000000",
                                  "l c #C0C0C0",
                                  "w c #FFFFFF",
                                  "                                ",
                                  "           kkkkkkkkkk           ",
                                  "           kllllllllk           ",
                                  "           klggllgglk           ",
                                  "           klggllgglk           ",
                                  "           kllllllllk           ",
                                  "           kllllllllk           ",
                                  "           kllllllllk           ",
                                  "       kkkkkkkkkkkkkkkkkk       ",
                                  "       kbbBBBBBBBBBBBBBBk kk    ",
                                  "       kbbBBBBBBBBBBBBBBkkGGk   ",
                                  "       kbbBBBBBBBBBBBBBBkGLGk   ",
                                  "       kbbBBBBBBBBBBBBBkGLGk    ",
                                  "       kbbbbbbbbbbbbbbkGLGkk    ",
                                  "       kbbbwwwwwwwwwwkGLGGk     ",
                                  "       kbbbwwwwwwwwwkkLGGk      ",
                                  "       kbbbwwwwwwwwwkLGGk       ",
                                  "       kbbbkwwwwwwwkLLGkk       ",
                                  "       kbbkGkwwwwwkLLGkBk       ",
                                  "       kbkGGLkwwwkGLGkkBk       ",
                                  "       kbbkGLLkwkGLGkkbBk       ",
                                  "       kbbkkGLGkGLGGkwbBk       ",
                                  "       kbbbkGGLkLGGkwwbBk       ",
                                  "       kbbbwkGGLGGkwwwbBk       ",
                                  "       kbbbwwkGGGkwwwwbBk       ",
                                  "       kbbbwwwkGkwwwwwbBk       ",
                                  "       kbbbwwwwkwwwwwwbBk       ",
                                  "       kbbbbbbbbbbbbbbbBk       ",
                                  "       kbbBBBBBBBBBBBBBBk       ",
                                  "       kbbBBBBBBBBBBBBBBk       ",
                                  "       kkkkkkkkkkkkkkkkkk       ",
                                  "                                "};

// Drawn on its own grid, not scaled from the large icon, and with one colour less: the light green
// L is absent, so the tick is plain G. The layout is the same, a first string with the numbers,
// eight colour lines and 16 rows of 16 characters, but several strings share a source line. Keep
// the comma after each one: C++ joins neighbouring literals without a word, which would merge two
// rows and leave the array one string short.
const char* const kIcon16Xpm[] = {
    "16 16 8 1",        "  c None",         "B c #0000FF",      "G c #008000",
    "b c #000080",      "g c #808080",      "k c #000000",      "l c #C0C0C0",
    "w c #FFFFFF",      "     kkkkkk     ", "     kllllk     ", "     klgglk     ",
    "     kllllk     ", "   kkkkkkkkkkkk ", "   kBBBBBBBBkGk ", "   kBbbbbbbkGk  ",
    "   kBbwwwwkGk   ", "   kBkwwwkGkk   ", "   kkGkwkGkBk   ", "   kBkGkGkbBk   ",
    "   kBbkGkwbBk   ", "   kBbkkkwbBk   ", "   kBbbbbbbBk   ", "   kBBBBBBBBk   ",
    "   kkkkkkkkkk   "};

}  // namespace res
