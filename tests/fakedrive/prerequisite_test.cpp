// A machine that cannot make fake drives: the tests on them skip on a developer's machine and
// fail on CI, naming what is missing, so a change of CI machine cannot silently drop them.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakedrive/fakedrive.h"
#include "tests/support/prerequisite.h"

namespace {

// Sets CI (or removes it, for nullptr) and puts the old value back when it goes.
class CScopedCi {
public:
    explicit CScopedCi(const char* value)
    {
        if (const char* old = std::getenv("CI")) m_old = old;
        if (value)
            setenv("CI", value, 1);
        else
            unsetenv("CI");
    }
    ~CScopedCi()
    {
        if (m_old)
            setenv("CI", m_old->c_str(), 1);
        else
            unsetenv("CI");
    }

private:
    std::optional<std::string> m_old;
};

void StopWithout(const std::string& missing)
{
    SKIP_OR_FAIL_ON_CI(missing);
}

// What StopWithout records, caught instead of ending this test.
std::vector<testing::TestPartResult> Recorded(const std::string& missing)
{
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        StopWithout(missing);
    }
    std::vector<testing::TestPartResult> recorded;
    for (int i = 0; i < results.size(); ++i) recorded.push_back(results.GetTestPartResult(i));
    return recorded;
}

TEST(FakeDrivePrerequisites, AMissingFuseDeviceSkipsHereAndFailsOnCi)
{
    const std::string missing = fakedrive::MissingPrerequisite("/nonexistent/fuse");
    ASSERT_FALSE(missing.empty());
    // Not as root, root itself is what is missing first.
    if (geteuid() == 0) {
        EXPECT_NE(missing.find("/nonexistent/fuse"), std::string::npos) << missing;
    }

    struct Case {
        const char* ci;  // nullptr: not set
        testing::TestPartResult::Type outcome;
    };
    for (const Case& c :
         {Case{nullptr, testing::TestPartResult::kSkip}, Case{"", testing::TestPartResult::kSkip},
          Case{"true", testing::TestPartResult::kFatalFailure}}) {
        SCOPED_TRACE(c.ci ? std::string("CI=\"") + c.ci + "\"" : "CI not set");
        const CScopedCi ci(c.ci);
        const std::vector<testing::TestPartResult> recorded = Recorded(missing);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].type(), c.outcome);
        EXPECT_NE(std::string(recorded[0].message()).find(missing), std::string::npos)
            << recorded[0].message();
        // Nothing missing: the test goes on, on CI too.
        EXPECT_TRUE(Recorded("").empty());
    }
}

}  // namespace
