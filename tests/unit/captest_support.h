// Helpers for the capacity-test tests: the MD5 of some bytes and the check of a test file's
// header, with the helpers every unit test shares.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/unit/testsupport.h"
#include "util/md5.h"
#include "worker/messages.h"
#include "worker/workerstate.h"

inline std::vector<uint8_t> Md5Of(const uint8_t* bytes, size_t length)
{
    CMD5Digest md5;
    md5.Update(bytes, static_cast<uint32_t>(length));
    std::string text = md5.Final();
    std::vector<uint8_t> digest(16);
    ParseDigestText(text, digest.data());
    return digest;
}

// Points the user's cache folder at `folder` for as long as it lives.
class CCacheFolderAt {
public:
    explicit CCacheFolderAt(const std::string& folder)
    {
#ifdef _WIN32
        const char* old = std::getenv("LOCALAPPDATA");
        m_old = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        _putenv_s("LOCALAPPDATA", folder.c_str());
#else
        const char* old = std::getenv("XDG_CACHE_HOME");
        m_old = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_CACHE_HOME", folder.c_str(), 1);
#endif
    }
    ~CCacheFolderAt()
    {
#ifdef _WIN32
        _putenv_s("LOCALAPPDATA", m_old ? m_old->c_str() : "");
#else
        if (m_old) {
            setenv("XDG_CACHE_HOME", m_old->c_str(), 1);
        } else {
            unsetenv("XDG_CACHE_HOME");
        }
#endif
    }

private:
    std::optional<std::string> m_old;
};

// Runs a test worker as LaunchWorker would and returns the error it posted ("" when none);
// whatever happened, the worker must end with m_running cleared and its file closed.
inline std::string RunForError(void (*worker)(CWorkerState&, IWorkerSink&), CWorkerState& state)
{
    CRecordingSink sink;
    RunTestWorker(worker, state, sink);
    EXPECT_EQ(state.m_running, 0);
    EXPECT_FALSE(state.m_dstFile.IsOpen());
    const std::vector<std::string> errors = sink.Texts(WM_WORKER_ERROR);
    return errors.empty() ? std::string() : errors.front();
}

// What may stand at a test file's name: a run of two files aimed at TESTDATA.XXX in a fresh
// folder, for Copy and Compare to meet whatever a test puts there.
class TestFileSafetyFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_state->m_dstPath = m_path;
        m_state->m_srcPath = m_path;
        m_state->m_capacityTest.m_testPlan = {3 * kBlockSize, 2 * kBlockSize};
    }

    std::string Run(void (*worker)(CWorkerState&, IWorkerSink&))
    {
        return RunForError(worker, *m_state);
    }

    CTempFolder m_folder;
    std::string m_path = m_folder.File("TESTDATA.XXX");
    std::unique_ptr<CWorkerState> m_state = std::make_unique<CWorkerState>();
};

// A 16-byte header holding the MD5 of the bytes behind it.
inline bool HeaderMatchesData(const std::vector<uint8_t>& file)
{
    if (file.size() < 16) {
        return false;
    }
    return Md5Of(file.data() + 16, file.size() - 16) ==
           std::vector<uint8_t>(file.begin(), file.begin() + 16);
}

// A check's "Compare OK" text: its first line for `size` bytes, then the speed line, whose
// figures are whatever the run measured, then `rest` (the lines after the speed, if any).
inline void ExpectCompareOkWithSpeed(const std::string& text, uint64_t size,
                                     const std::string& rest = "")
{
    char first[64];
    std::snprintf(first, sizeof first, "Compare OK (%.2f MB)", size / 1048576.0);
    const size_t firstEnd = text.find('\n');
    const size_t speedEnd = text.find('\n', firstEnd == std::string::npos ? 0 : firstEnd + 1);
    ASSERT_NE(firstEnd, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, firstEnd), first);
    const std::string speed = text.substr(firstEnd + 1, speedEnd - firstEnd - 1);
    EXPECT_TRUE(std::regex_match(
        speed, std::regex(R"(Average speed: (write \d+\.\d MB/s, )?read \d+\.\d MB/s\.)")))
        << speed;
    // What the check proved, unless the data may have come from memory.
    if (rest.empty()) {
        char proven[128];
        std::snprintf(proven, sizeof proven,
                      "All %.2f MB of the test came back as written: the drive holds what it "
                      "offered.",
                      size / 1048576.0);
        EXPECT_EQ(speedEnd == std::string::npos ? "" : text.substr(speedEnd + 1), proven) << text;
        return;
    }
    EXPECT_EQ(speedEnd == std::string::npos ? "" : text.substr(speedEnd + 1), rest) << text;
}
