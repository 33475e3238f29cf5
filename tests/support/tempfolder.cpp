#include "tests/support/tempfolder.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#if defined(_WIN32)
#include <random>
#endif

namespace testsupport {

CTempFolder::CTempFolder(std::string base)
{
    if (base.empty()) base = std::filesystem::temp_directory_path().string();
    while (base.size() > 1 && (base.back() == '/' || base.back() == kSeparator)) base.pop_back();
#if defined(_WIN32)
    // No mkdtemp here: names are tried until one is new (create_directory makes it or fails,
    // never takes one that exists).
    std::random_device random;
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
        const std::string candidate =
            base + kSeparator + "tallyvane-test-" + std::to_string(random());
        if (std::filesystem::create_directory(candidate)) m_path = candidate;
    }
    if (m_path.empty()) throw std::runtime_error("no new temporary folder in " + base);
#else
    // mkdtemp: a new folder only its owner may enter, in a /tmp that every user shares.
    std::string pattern = base + "/tallyvane-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " +
                                 std::generic_category().message(errno));
    m_path = pattern;
#endif
}

CTempFolder::~CTempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace testsupport
