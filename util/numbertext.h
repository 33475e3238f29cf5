#pragma once

#include <cstdint>
#include <string>

// Thousands separators in the whole part of a number's text, for figures people read and
// compare: "29414" -> "29,414", "1234.56" -> "1,234.56".
std::string GroupThousands(const std::string& digits);

// 1234567 -> "1,234,567".
inline std::string GroupThousands(uint64_t value)
{
    return GroupThousands(std::to_string(value));
}
