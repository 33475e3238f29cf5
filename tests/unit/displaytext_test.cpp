/*
 * Checks, one table row at a time, that EscapeInvalidUtf8 returns well-formed UTF-8 unchanged and
 * turns each byte outside a valid sequence into a backslash, an x and two lowercase hex digits.
 */
#include "util/displaytext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeInvalidUtf8, KeepsValidTextAndEscapesEveryOtherByte)
{
    struct Case {
        const char* what;
        // A std::string rather than a char pointer, so that the row with an embedded NUL keeps all
        // three of its bytes.
        std::string bytes;
        std::string text;
    };
    // A broken sequence is escaped byte by byte: E2 needs two continuation bytes, so in E2 82 2F
    // both E2 and 82 are escaped and the slash stays. In new rows, a hex escape swallows any hex
    // digits after it, so split the literal there.
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII path", "/media/ana/STICK 128G", "/media/ana/STICK 128G"},
        {"backslash stays as it is", "C:\\TESTDATA.XXX", "C:\\TESTDATA.XXX"},
        {"two-byte letter", "/media/J\xC3\xBCrgen", "/media/J\xC3\xBCrgen"},
        {"three-byte euro sign", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four-byte emoji", "\xF0\x9F\x92\xBE", "\xF0\x9F\x92\xBE"},
        {"highest code point U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a lone 0xFF", "/media/\xFF", "/media/\\xff"},
        {"Latin-1 name from another system", "/media/J\xFCrgen", "/media/J\\xfcrgen"},
        {"stray continuation byte", "a\x80z", "a\\x80z"},
        {"sequence cut short by the end", "ab\xE2\x82", "ab\\xe2\\x82"},
        {"sequence cut short by ASCII", "\xE2\x82/x", "\\xe2\\x82/x"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"overlong three-byte form", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        {"surrogate U+D800", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lead byte 0xF5", "\xF5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"valid text after an invalid byte", "\xFE\xC3\xA9", "\\xfe\xC3\xA9"},
        {"NUL is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EscapeInvalidUtf8(c.bytes), c.text);
    }
}

}  // namespace
