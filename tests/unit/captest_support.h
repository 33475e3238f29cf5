// Helpers for the capacity-test tests: the MD5 of some bytes and the check of a test file's
// header, with the helpers every unit test shares.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "captest/testfiles.h"
#include "captest/testjob.h"
#include "platform/file.h"
#include "tests/support/capacityrig.h"
#include "tests/unit/testsupport.h"
#include "util/md5.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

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

using testsupport::CCapacityRig;
using testsupport::CheckWorkerFn;
using testsupport::RunTestWorker;
using testsupport::WriteWorkerFn;

// A worker that has ended holds none of the test files beside `first`: each opens again, though
// the workers' opens are exclusive.
inline void ExpectTestFilesReleased(const std::string& first)
{
    if (first.empty()) {
        return;
    }
    for (unsigned i = 0; i < 4; ++i) {
        const std::string path = TestFilePath(first, i);
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) {
            continue;
        }
        platform::CFile file;
        platform::CFileException failure;
        EXPECT_TRUE(file.Open(path, platform::CFile::modeRead, &failure))
            << path << ": " << failure.Describe();
    }
}

// The error a worker's outcome holds.
inline const std::string& OutcomeError(WriteWorkerFn, const CCapacityRig& rig)
{
    return rig.written.error;
}
inline const std::string& OutcomeError(CheckWorkerFn, const CCapacityRig& rig)
{
    return rig.checked.error;
}

// Runs a test worker as CWorkerThread::Launch would and returns the error it posted ("" when
// none); whatever happened, the worker must end with the running flag cleared, its files
// released (unless heldElsewhere: another run holds them), and the error in its outcome too.
template <typename Worker>
std::string RunForError(Worker worker, CCapacityRig& rig, bool heldElsewhere = false)
{
    CRecordingSink sink;
    RunTestWorker(worker, rig, sink);
    EXPECT_EQ(rig.worker.m_running, 0);
    if (!heldElsewhere) {
        ExpectTestFilesReleased(rig.write.path);
        ExpectTestFilesReleased(rig.check.path);
    }
    const std::vector<std::string> errors = sink.Texts(WM_WORKER_ERROR);
    const std::string posted = errors.empty() ? std::string() : errors.front();
    EXPECT_EQ(OutcomeError(worker, rig), posted);
    return posted;
}

// What may stand at a test file's name: a run of two files aimed at TESTDATA.XXX in a fresh
// folder, for Copy and Compare to meet whatever a test puts there.
class TestFileSafetyFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_state->write.path = m_path;
        m_state->check.path = m_path;
        m_state->write.plan = {3 * kBlockSize, 2 * kBlockSize};
    }

    template <typename Worker>
    std::string Run(Worker worker)
    {
        return RunForError(worker, *m_state);
    }

    CTempFolder m_folder;
    std::string m_path = m_folder.File("TESTDATA.XXX");
    std::unique_ptr<CCapacityRig> m_state = std::make_unique<CCapacityRig>();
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
