/*
 * Inserts commas by counting the digits left before the decimal point.
 */
#include "util/numbertext.h"

#include <algorithm>

std::string GroupThousands(const std::string& digits)
{
    // Without a point, find gives npos and the length applies.
    const size_t point = std::min(digits.find('.'), digits.size());
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && i < point && (point - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}
