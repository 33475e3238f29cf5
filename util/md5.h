// Incremental MD5 (RFC 1321) over pieces of any size; the digest comes out as 32 lower-case
// hexadecimal digits.
#pragma once

#include <cstdint>
#include <string>

class CMD5Digest {
public:
    CMD5Digest();
    virtual ~CMD5Digest();

    void Init();
    // Whole 64-byte blocks are transformed straight from the caller's buffer; only the
    // partial blocks at either end pass through m_block.
    void Update(const uint8_t* input, uint32_t length);
    void Transform(const uint8_t* block);
    // Pads, appends the bit length and renders the state. Does not reset: the next digest
    // starts with Init.
    std::string Final();

protected:
    uint8_t m_block[64];  // bytes of the current, not yet complete block
    uint32_t m_count[2];  // bits fed since Init, modulo 2^64, low word first
    uint32_t m_state[4];  // chaining words A, B, C, D
};

// Reads 32 hexadecimal digits (either case) into 16 bytes, digit pair i giving byte i. The
// number of pairs converted is not checked; bytes without a pair keep their value.
void ParseDigestText(const std::string& text, uint8_t digest[16]);

// Upper-cases the ASCII letters of text in place (the hexadecimal digits a-f).
void MakeUpper(std::string& text);
