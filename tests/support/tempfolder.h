// A temporary folder for a test, removed with all it holds when the object goes.
#pragma once

#include <string>

namespace testsupport {

// A fresh folder, only this test's, under the system's folder for temporary files (or under
// `base`), removed with everything in it by the destructor. Its paths use the system's
// separator. Throws std::runtime_error when no folder can be made: the test then fails.
class CTempFolder {
public:
#if defined(_WIN32)
    static constexpr char kSeparator = '\\';
#else
    static constexpr char kSeparator = '/';
#endif

    // An empty base is the system's folder for temporary files (TMPDIR, else /tmp; Windows: TEMP).
    explicit CTempFolder(std::string base = "");
    ~CTempFolder();
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    const std::string& Path() const
    {
        return m_path;
    }
    // `name` inside the folder.
    std::string File(const std::string& name) const
    {
        return m_path + kSeparator + name;
    }

private:
    std::string m_path;
};

}  // namespace testsupport
