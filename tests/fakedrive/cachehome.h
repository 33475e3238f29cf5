// A cache folder of the test's own for the probe's journal, which the window also looks in.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/tempfolder.h"

namespace fakedrive {

// XDG_CACHE_HOME set to a folder of the test's own while it lives: the probe keeps its journal
// there, and the window looks for journals left there.
class CCacheHome {
public:
    CCacheHome()
    {
        if (const char* old = std::getenv("XDG_CACHE_HOME")) m_old = old;
        setenv("XDG_CACHE_HOME", m_folder.Path().c_str(), 1);
    }
    ~CCacheHome()
    {
        if (m_old)
            setenv("XDG_CACHE_HOME", m_old->c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
    }
    std::string ProbeFolder() const { return m_folder.Path() + "/tallyvane/probe"; }

private:
    testsupport::CTempFolder m_folder;
    std::optional<std::string> m_old;
};

}  // namespace fakedrive
