#include "util/md5.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Opens up the context's words so the tests can check the count and render the state
// independently of Final.
class CMD5Probe : public CMD5Digest {
public:
    uint32_t CountLow() const { return m_count[0]; }
    uint32_t CountHigh() const { return m_count[1]; }
    void SetCount(uint32_t low, uint32_t high)
    {
        m_count[0] = low;
        m_count[1] = high;
    }
    // A, B, C, D little-endian: the 16 digest bytes.
    std::array<uint8_t, 16> StateBytes() const
    {
        std::array<uint8_t, 16> bytes{};
        for (int i = 0; i < 16; ++i) {
            bytes[i] = static_cast<uint8_t>(m_state[i / 4] >> (8 * (i % 4)));
        }
        return bytes;
    }
};

const uint8_t* Bytes(const std::string& text)
{
    return reinterpret_cast<const uint8_t*>(text.data());
}

std::string DigestOf(const std::string& message)
{
    CMD5Digest md5;
    md5.Update(Bytes(message), static_cast<uint32_t>(message.size()));
    return md5.Final();
}

struct KnownDigest {
    std::string message;
    std::string digest;
};

// RFC 1321, appendix A.5.
const std::vector<KnownDigest> kRfc1321Suite = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// 5,000 bytes, long enough for every split below to cross many block edges. Its digest comes
// from another MD5 implementation.
std::string LongMessage()
{
    std::string message(5000, '\0');
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    }
    return message;
}
const char* const kLongMessageDigest = "737e8d6936eb9eea5a227f693aa115a1";

TEST(CMD5Digest, InitThenFinalGivesTheEmptyStringDigest)
{
    CMD5Digest md5;
    md5.Update(Bytes("abc"), 3);
    md5.Init();
    EXPECT_EQ(md5.Final(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CMD5Digest, Rfc1321SuiteInOneCall)
{
    for (const KnownDigest& known : kRfc1321Suite) {
        EXPECT_EQ(DigestOf(known.message), known.digest) << '"' << known.message << '"';
    }
    EXPECT_EQ(DigestOf(LongMessage()), kLongMessageDigest);
}

TEST(CMD5Digest, SplitIntoPiecesGivesTheSameDigest)
{
    // Piece sizes used in turn until the message runs out; 0 is a valid piece that changes
    // nothing.
    const std::vector<std::vector<uint32_t>> splits = {
        {1}, {63}, {64}, {65}, {1, 63, 64, 65}, {0, 7, 0, 120}, {55, 9}, {128, 1},
    };
    std::vector<KnownDigest> messages = kRfc1321Suite;
    messages.push_back({LongMessage(), kLongMessageDigest});

    for (const std::vector<uint32_t>& split : splits) {
        for (const KnownDigest& known : messages) {
            CMD5Digest md5;
            size_t offset = 0;
            for (size_t piece = 0; offset < known.message.size(); ++piece) {
                const uint32_t size =
                    std::min<uint32_t>(split[piece % split.size()],
                                       static_cast<uint32_t>(known.message.size() - offset));
                md5.Update(Bytes(known.message) + offset, size);
                offset += size;
            }
            EXPECT_EQ(md5.Final(), known.digest) << "first piece " << split[0] << ", message of "
                                                 << known.message.size() << " bytes";
        }
    }
}

TEST(CMD5Digest, FinalPadsToAWholeBlockAtTheBoundaries)
{
    struct Case {
        uint32_t length;
        uint32_t padBytes;   // 0x80 and zeros, before the 8 length bytes
        const char* digest;  // of `length` letters 'a', from another implementation
    };
    const Case cases[] = {
        {55, 1, "ef1772b6dff9a122358552954ad0df65"},
        {56, 64, "3b0c8ac703f828b04c6c197006d17218"},
        {64, 56, "014842d480b571495a4a0363793f7367"},
    };
    for (const Case& c : cases) {
        const std::string message(c.length, 'a');
        CMD5Probe md5;
        md5.Update(Bytes(message), c.length);
        EXPECT_EQ(md5.Final(), c.digest) << c.length << " bytes";
        EXPECT_EQ(md5.CountLow(), (c.length + c.padBytes + 8) * 8) << c.length << " bytes";
        EXPECT_EQ((md5.CountLow() >> 3) & 63, 0u) << "not a whole block after " << c.length;
    }
}

TEST(CMD5Digest, FinalDoesNotResetTheContext)
{
    CMD5Digest md5;
    md5.Update(Bytes("abc"), 3);
    const std::string first = md5.Final();
    EXPECT_NE(md5.Final(), first);  // carries on from the finished state
    md5.Init();
    md5.Update(Bytes("abc"), 3);
    EXPECT_EQ(md5.Final(), first);
}

// Every byte value must come out as exactly two lower-case digits. Digests of successive
// messages are rendered independently (printf "%02x" of the state words) until every value
// from 0 to 255 has appeared in one.
TEST(CMD5Digest, RendersEveryByteValueAsTwoLowerCaseDigits)
{
    std::array<bool, 256> seen{};
    size_t seenCount = 0;
    for (uint32_t n = 0; n < 2000 && seenCount < 256; ++n) {
        const std::string message = std::to_string(n);
        CMD5Probe md5;
        md5.Update(Bytes(message), static_cast<uint32_t>(message.size()));
        const std::string text = md5.Final();

        std::string expected;
        for (uint8_t byte : md5.StateBytes()) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", byte);
            expected += digits;
            if (!seen[byte]) {
                seen[byte] = true;
                ++seenCount;
            }
        }
        ASSERT_EQ(text, expected) << "message " << message;
    }
    EXPECT_EQ(seenCount, 256u);
}

TEST(ParseDigestText, UpperCasedTextGivesTheStateBytes)
{
    for (const KnownDigest& known : kRfc1321Suite) {
        CMD5Probe md5;
        md5.Update(Bytes(known.message), static_cast<uint32_t>(known.message.size()));
        std::string text = md5.Final();
        MakeUpper(text);
        ASSERT_EQ(text.size(), 32u);
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;

        std::array<uint8_t, 16> parsed{};
        ParseDigestText(text, parsed.data());
        EXPECT_EQ(parsed, md5.StateBytes()) << text;
    }
}

TEST(ParseDigestText, AcceptsBothCasesAndPutsByteZeroFirst)
{
    const std::array<uint8_t, 16> expected = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                              0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    for (const char* text :
         {"d41d8cd98f00b204e9800998ecf8427e", "D41D8CD98F00B204E9800998ECF8427E"}) {
        std::array<uint8_t, 16> parsed{};
        ParseDigestText(text, parsed.data());
        EXPECT_EQ(parsed, expected) << text;
    }
}

TEST(ParseDigestText, BytesWithoutADigitPairKeepTheirValue)
{
    std::array<uint8_t, 16> digest;
    digest.fill(0x55);
    ParseDigestText("0AFF", digest.data());
    EXPECT_EQ(digest[0], 0x0A);
    EXPECT_EQ(digest[1], 0xFF);
    for (int i = 2; i < 16; ++i) {
        EXPECT_EQ(digest[i], 0x55) << "byte " << i;
    }
}

// A read-only view of zero bytes that costs no memory: untouched anonymous pages all map the
// kernel's shared zero page (Windows: its demand-zero pages), so 512 MB can be read without
// allocating it.
class ZeroPages {
public:
#if defined(_WIN32)
    explicit ZeroPages(size_t size)
        : m_data(::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY))
    {}
    ~ZeroPages()
    {
        if (m_data != nullptr) {
            ::VirtualFree(m_data, 0, MEM_RELEASE);
        }
    }
    const uint8_t* Data() const
    {
        return static_cast<const uint8_t*>(m_data);
    }
#else
    explicit ZeroPages(size_t size)
        : m_size(size),
          m_data(mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))
    {}
    ~ZeroPages()
    {
        if (m_data != MAP_FAILED) {
            munmap(m_data, m_size);
        }
    }
    const uint8_t* Data() const
    {
        return m_data == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(m_data);
    }
#endif
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;

private:
#if !defined(_WIN32)
    size_t m_size;
#endif
    void* m_data;
};

constexpr uint32_t k512MB = 1u << 29;  // the first length whose bit count overflows 32 bits

TEST(CMD5Digest, LongUpdateCarriesIntoTheHighCountWord)
{
    struct Case {
        uint32_t low, high;  // count before
        uint32_t length;
        uint32_t expectedLow, expectedHigh;
    };
    const Case cases[] = {
        // length >> 29 alone: 2^29 bytes are exactly 2^32 bits, nothing stays in the low word.
        {0, 0, k512MB, 0, 1},
        // The carry out of the low word alone.
        {0xFFFFFFF8, 0, 1, 0, 1},
        // Both at once: 2^29 + 1 bytes wrap the low word and add 1 more to the high word.
        {0xFFFFFFF8, 5, k512MB + 1, 0, 7},
        // The high word wraps too: the count is modulo 2^64.
        {0x10, 0xFFFFFFFF, k512MB, 0x10, 0},
    };
    const ZeroPages zeros(size_t{k512MB} + 1);
    ASSERT_NE(zeros.Data(), nullptr);
    for (const Case& c : cases) {
        CMD5Probe md5;
        md5.SetCount(c.low, c.high);
        md5.Update(zeros.Data(), c.length);
        EXPECT_EQ(md5.CountLow(), c.expectedLow) << "length " << c.length;
        EXPECT_EQ(md5.CountHigh(), c.expectedHigh) << "length " << c.length;
    }
}

TEST(CMD5Digest, DigestOf512MBInOneUpdate)
{
    const ZeroPages zeros(k512MB);
    ASSERT_NE(zeros.Data(), nullptr);
    CMD5Digest md5;
    md5.Update(zeros.Data(), k512MB);
    // From md5sum over 536,870,912 zero bytes.
    EXPECT_EQ(md5.Final(), "aa559b4e3523a6c931f08f4df52d58f2");
}

}  // namespace
