#include "util/md5.h"

#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// RFC 1321 step 3.
constexpr uint32_t kInitA = 0x67452301;
constexpr uint32_t kInitB = 0xefcdab89;
constexpr uint32_t kInitC = 0x98badcfe;
constexpr uint32_t kInitD = 0x10325476;

const uint8_t kPadding[64] = {0x80};

// Word i of a 64-byte block, little-endian. memcpy because the caller's buffer need not be
// aligned; it compiles to a single load.
inline uint32_t Word(const uint8_t* block, int i)
{
    uint32_t w;
    std::memcpy(&w, block + 4 * i, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
        w = __builtin_bswap32(w);
    }
    return w;
}

// The four auxiliary functions in forms with fewer operations on the critical path than the
// RFC's text; they give the same values. F: (b AND c) OR (NOT b AND d). I: c XOR (b OR NOT d).
inline uint32_t F(uint32_t b, uint32_t c, uint32_t d)
{
    return d ^ (b & (c ^ d));
}
inline uint32_t H(uint32_t b, uint32_t c, uint32_t d)
{
    return b ^ c ^ d;
}
inline uint32_t I(uint32_t b, uint32_t c, uint32_t d)
{
    return c ^ (b | ~d);
}

inline void StepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s)
{
    a = std::rotl(a + F(b, c, d) + x + t, s) + b;
}

// G = (b AND d) OR (c AND NOT d). The two terms never share a set bit, so OR equals +, and
// the term without b (the newest word) can be added before b is ready.
inline void StepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s)
{
    a += x + t + (c & ~d);
    a = std::rotl(a + (b & d), s) + b;
}

inline void StepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s)
{
    a = std::rotl(a + H(b, c, d) + x + t, s) + b;
}

inline void StepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s)
{
    a = std::rotl(a + I(b, c, d) + x + t, s) + b;
}

}  // namespace

CMD5Digest::CMD5Digest()
{
    Init();
}

CMD5Digest::~CMD5Digest() = default;

void CMD5Digest::Init()
{
    std::memset(m_block, 0, sizeof m_block);
    m_count[0] = 0;
    m_count[1] = 0;
    m_state[0] = kInitA;
    m_state[1] = kInitB;
    m_state[2] = kInitC;
    m_state[3] = kInitD;
}

void CMD5Digest::Update(const uint8_t* input, uint32_t length)
{
    uint32_t index = (m_count[0] >> 3) & 63;

    // Bit count modulo 2^64: length * 8 can carry out of the low word, and length >> 29 is the
    // part of length * 8 that does not fit in 32 bits at all.
    const uint32_t bits = length << 3;
    m_count[0] += bits;
    if (m_count[0] < bits) {
        ++m_count[1];
    }
    m_count[1] += length >> 29;

    const uint32_t room = 64 - index;
    uint32_t i;
    if (length >= room) {
        std::memcpy(&m_block[index], input, room);
        Transform(m_block);
        for (i = room; i + 63 < length; i += 64) {
            Transform(&input[i]);
        }
        index = 0;
    } else {
        i = 0;
    }
    std::memcpy(&m_block[index], &input[i], length - i);
}

void CMD5Digest::Transform(const uint8_t* block)
{
    uint32_t a = m_state[0];
    uint32_t b = m_state[1];
    uint32_t c = m_state[2];
    uint32_t d = m_state[3];

    StepF(a, b, c, d, Word(block, 0), 0xd76aa478, 7);
    StepF(d, a, b, c, Word(block, 1), 0xe8c7b756, 12);
    StepF(c, d, a, b, Word(block, 2), 0x242070db, 17);
    StepF(b, c, d, a, Word(block, 3), 0xc1bdceee, 22);
    StepF(a, b, c, d, Word(block, 4), 0xf57c0faf, 7);
    StepF(d, a, b, c, Word(block, 5), 0x4787c62a, 12);
    StepF(c, d, a, b, Word(block, 6), 0xa8304613, 17);
    StepF(b, c, d, a, Word(block, 7), 0xfd469501, 22);
    StepF(a, b, c, d, Word(block, 8), 0x698098d8, 7);
    StepF(d, a, b, c, Word(block, 9), 0x8b44f7af, 12);
    StepF(c, d, a, b, Word(block, 10), 0xffff5bb1, 17);
    StepF(b, c, d, a, Word(block, 11), 0x895cd7be, 22);
    StepF(a, b, c, d, Word(block, 12), 0x6b901122, 7);
    StepF(d, a, b, c, Word(block, 13), 0xfd987193, 12);
    StepF(c, d, a, b, Word(block, 14), 0xa679438e, 17);
    StepF(b, c, d, a, Word(block, 15), 0x49b40821, 22);

    StepG(a, b, c, d, Word(block, 1), 0xf61e2562, 5);
    StepG(d, a, b, c, Word(block, 6), 0xc040b340, 9);
    StepG(c, d, a, b, Word(block, 11), 0x265e5a51, 14);
    StepG(b, c, d, a, Word(block, 0), 0xe9b6c7aa, 20);
    StepG(a, b, c, d, Word(block, 5), 0xd62f105d, 5);
    StepG(d, a, b, c, Word(block, 10), 0x02441453, 9);
    StepG(c, d, a, b, Word(block, 15), 0xd8a1e681, 14);
    StepG(b, c, d, a, Word(block, 4), 0xe7d3fbc8, 20);
    StepG(a, b, c, d, Word(block, 9), 0x21e1cde6, 5);
    StepG(d, a, b, c, Word(block, 14), 0xc33707d6, 9);
    StepG(c, d, a, b, Word(block, 3), 0xf4d50d87, 14);
    StepG(b, c, d, a, Word(block, 8), 0x455a14ed, 20);
    StepG(a, b, c, d, Word(block, 13), 0xa9e3e905, 5);
    StepG(d, a, b, c, Word(block, 2), 0xfcefa3f8, 9);
    StepG(c, d, a, b, Word(block, 7), 0x676f02d9, 14);
    StepG(b, c, d, a, Word(block, 12), 0x8d2a4c8a, 20);

    StepH(a, b, c, d, Word(block, 5), 0xfffa3942, 4);
    StepH(d, a, b, c, Word(block, 8), 0x8771f681, 11);
    StepH(c, d, a, b, Word(block, 11), 0x6d9d6122, 16);
    StepH(b, c, d, a, Word(block, 14), 0xfde5380c, 23);
    StepH(a, b, c, d, Word(block, 1), 0xa4beea44, 4);
    StepH(d, a, b, c, Word(block, 4), 0x4bdecfa9, 11);
    StepH(c, d, a, b, Word(block, 7), 0xf6bb4b60, 16);
    StepH(b, c, d, a, Word(block, 10), 0xbebfbc70, 23);
    StepH(a, b, c, d, Word(block, 13), 0x289b7ec6, 4);
    StepH(d, a, b, c, Word(block, 0), 0xeaa127fa, 11);
    StepH(c, d, a, b, Word(block, 3), 0xd4ef3085, 16);
    StepH(b, c, d, a, Word(block, 6), 0x04881d05, 23);
    StepH(a, b, c, d, Word(block, 9), 0xd9d4d039, 4);
    StepH(d, a, b, c, Word(block, 12), 0xe6db99e5, 11);
    StepH(c, d, a, b, Word(block, 15), 0x1fa27cf8, 16);
    StepH(b, c, d, a, Word(block, 2), 0xc4ac5665, 23);

    StepI(a, b, c, d, Word(block, 0), 0xf4292244, 6);
    StepI(d, a, b, c, Word(block, 7), 0x432aff97, 10);
    StepI(c, d, a, b, Word(block, 14), 0xab9423a7, 15);
    StepI(b, c, d, a, Word(block, 5), 0xfc93a039, 21);
    StepI(a, b, c, d, Word(block, 12), 0x655b59c3, 6);
    StepI(d, a, b, c, Word(block, 3), 0x8f0ccc92, 10);
    StepI(c, d, a, b, Word(block, 10), 0xffeff47d, 15);
    StepI(b, c, d, a, Word(block, 1), 0x85845dd1, 21);
    StepI(a, b, c, d, Word(block, 8), 0x6fa87e4f, 6);
    StepI(d, a, b, c, Word(block, 15), 0xfe2ce6e0, 10);
    StepI(c, d, a, b, Word(block, 6), 0xa3014314, 15);
    StepI(b, c, d, a, Word(block, 13), 0x4e0811a1, 21);
    StepI(a, b, c, d, Word(block, 4), 0xf7537e82, 6);
    StepI(d, a, b, c, Word(block, 11), 0xbd3af235, 10);
    StepI(c, d, a, b, Word(block, 2), 0x2ad7d2bb, 15);
    StepI(b, c, d, a, Word(block, 9), 0xeb86d391, 21);

    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

std::string CMD5Digest::Final()
{
    // The message length in bits, taken before the pad changes the count.
    uint8_t bits[8];
    for (int i = 0; i < 8; ++i) {
        bits[i] = static_cast<uint8_t>(m_count[i / 4] >> (8 * (i % 4)));
    }

    const uint32_t index = (m_count[0] >> 3) & 63;
    const uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    Update(kPadding, padLength);
    Update(bits, 8);

    // Two digits per byte, a leading 0 below 16, so the text is always 32 characters.
    static const char kHexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (uint32_t word : m_state) {
        for (int shift = 0; shift < 32; shift += 8) {
            const uint8_t byte = static_cast<uint8_t>(word >> shift);
            text += kHexDigits[byte >> 4];
            text += kHexDigits[byte & 15];
        }
    }
    return text;
}

void ParseDigestText(const std::string& text, uint8_t digest[16])
{
    // %X stores an unsigned int, so each field goes through its own int; a field that does
    // not convert leaves its byte as it was.
    unsigned int fields[16];
    for (int i = 0; i < 16; ++i) {
        fields[i] = digest[i];
    }
    std::sscanf(text.c_str(), "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X",
                &fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &fields[5], &fields[6],
                &fields[7], &fields[8], &fields[9], &fields[10], &fields[11], &fields[12],
                &fields[13], &fields[14], &fields[15]);
    for (int i = 0; i < 16; ++i) {
        digest[i] = static_cast<uint8_t>(fields[i]);
    }
}

void MakeUpper(std::string& text)
{
    for (char& ch : text) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
}
