/*
 * Seals small files in a temporary folder and checks which later states of them still verify. The
 * fixture writes content to disk and seals it in place. Tests then either compare the sealed bytes
 * directly or write altered copies under other names and expect verification to refuse them.
 * Sealing has to come before the read-back, since the altered copies are built from the sealed
 * bytes.
 */
#include "res/integrity.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/tempfolder.h"

namespace {

using testsupport::CTempFolder;
using testsupport::ReadAll;
using testsupport::WriteAll;

class IntegrityTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& content)
    {
        const std::string path = m_folder.File(name);
        WriteAll(path, content);
        return path;
    }
    std::string Sealed(const std::string& content)
    {
        // The name is fixed, so a second call within one test replaces the first sealed file.
        const std::string path = Write("program", content);
        std::string error;
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void; the path is
        // returned even if sealing failed.
        EXPECT_TRUE(res::SealFile(path, &error)) << error;
        return path;
    }

    // GoogleTest builds a new fixture for each test, so no files carry over between tests.
    CTempFolder m_folder;
};

TEST_F(IntegrityTest, RecordIsTheDigestOfTheFileThenTheMarker)
{
    const std::string path = Sealed("abc");
    const std::string expected =
        std::string("abc") +
        "\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72"  // MD5("abc")
        "tallyvane-seal/1";
    EXPECT_EQ(ReadAll<std::string>(path), expected);
    EXPECT_TRUE(res::VerifyFileSeal(path));
}

TEST_F(IntegrityTest, SealingTwiceSealsOnce)
{
    const std::string path = Sealed(std::string(100000, 'x'));
    const std::string once = ReadAll<std::string>(path);
    std::string error;
    ASSERT_TRUE(res::SealFile(path, &error)) << error;
    // A second record would make the file 32 bytes longer: 16 of digest and 16 of marker.
    EXPECT_EQ(ReadAll<std::string>(path), once);
    EXPECT_TRUE(res::VerifyFileSeal(path));
}

TEST_F(IntegrityTest, EmptyProgramSealsAndPasses)
{
    EXPECT_TRUE(res::VerifyFileSeal(Sealed("")));
}

// One changed byte anywhere fails: in the content (first, middle, last; across the 64 KB
// read blocks), in the digest, in the marker.
TEST_F(IntegrityTest, OneChangedByteAnywhereFails)
{
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    const std::string sealed = ReadAll<std::string>(Sealed(content));
    const size_t size = sealed.size();
    // With 200000 bytes of content, the digest fills offsets 200000 to 200015 and the marker
    // 200016 to 200031.
    const size_t positions[] = {0,
                                65535,
                                65536,
                                size / 2,
                                content.size() - 1,
                                content.size(),
                                content.size() + 15,
                                content.size() + 16,
                                size - 1};
    for (size_t pos : positions) {
        std::string altered = sealed;
        // Flipping the lowest bit changes the byte whatever its value.
        altered[pos] = static_cast<char>(altered[pos] ^ 0x01);
        EXPECT_FALSE(res::VerifyFileSeal(Write("altered", altered))) << "byte " << pos;
    }
}

TEST_F(IntegrityTest, FilesWithoutARecordFail)
{
    const std::string sealed = ReadAll<std::string>(Sealed("some program bytes"));
    EXPECT_FALSE(res::VerifyFileSeal(Write("unsealed", "some program bytes")));
    EXPECT_FALSE(res::VerifyFileSeal(Write("truncated", sealed.substr(0, sealed.size() - 1))));
    EXPECT_FALSE(res::VerifyFileSeal(Write("appended", sealed + "x")));
    // The marker alone, 16 bytes, leaves no room for a digest before it.
    EXPECT_FALSE(res::VerifyFileSeal(Write("short", "tallyvane-seal/1")));
    EXPECT_FALSE(res::VerifyFileSeal(m_folder.File("missing")));
}

TEST_F(IntegrityTest, SealingAMissingFileSaysWhy)
{
    std::string error;
    EXPECT_FALSE(res::SealFile(m_folder.File("missing"), &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace
