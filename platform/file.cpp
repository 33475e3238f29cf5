#include "platform/file.h"
#include "platform/file_common.h"

#include <system_error>

namespace platform {

namespace {

// 1234567 -> "1,234,567": offsets in messages are read by people.
std::string WithThousands(uint64_t value)
{
    std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

}  // namespace

CFileException MakeError(const std::string& path, const char* operation, int error, uint64_t offset)
{
    CFileException e;
    e.m_path = path;
    e.m_operation = operation;
    e.m_errno = error;
    e.m_offset = offset;
    return e;
}

std::string NotPlainReason(const char* kind)
{
    if (kind == nullptr) {
        return "The file there is on another filesystem than the drive; nothing was changed";
    }
    return std::string("There is ") + kind + " of that name, not a file; nothing was changed";
}

std::string HardLinkReason()
{
    return "The file there is a hard link to another file; nothing was changed";
}

std::string NotReplaceableReason(const char* what)
{
    return std::string("The file there is ") + what +
           ", so it cannot be replaced; nothing was changed";
}

std::string CFileException::ReasonText() const
{
    if (!m_reason.empty()) {
        return m_reason;
    }
    if (m_errno == 0) {
        return "Unknown cause";
    }
    // std::error_code's words are safe to take on a worker thread (strerror_r on Linux, the
    // C runtime's per-thread buffer on Windows).
    return std::error_code(m_errno, std::generic_category()).message();
}

std::string CFileException::Describe() const
{
    std::string sentence;
    const std::string at = " at byte " + WithThousands(m_offset);
    if (m_operation == "open") {
        sentence = "Could not open " + m_path;
    } else if (m_operation == "read") {
        sentence = "Could not read " + m_path + at;
    } else if (m_operation == "write") {
        sentence = "Could not write " + m_path + at;
    } else if (m_operation == "remove") {
        sentence = "Could not remove " + m_path;
    } else if (m_operation == "check") {
        // The file opened and read, but is no test file a check can judge: the reason is a
        // predicate of the file ("was not finished: ...").
        sentence = m_path + " " + ReasonText();
        return sentence.back() == '.' ? sentence : sentence + '.';
    } else if (m_operation == "sync") {
        sentence = "Could not flush " + m_path + " to the device" + at;
    } else {
        sentence = "Could not " + m_operation + " in " + m_path + at;
    }
    std::string reason = ReasonText();
    sentence += ": " + reason;
    if (reason.empty() || reason.back() != '.') {
        sentence += '.';
    }
    return sentence;
}

CFile::~CFile()
{
    Close();
}

}  // namespace platform
