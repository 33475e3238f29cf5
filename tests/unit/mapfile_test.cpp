// TESTDATA.MAP: written and read back whole, and every map that must not be used refused with
// its reason; where the cache copy lives.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "captest/mapfile.h"
#include "tests/unit/syntheticrun.h"

namespace {

// Built on first use and then shared by the tests, so it is const, and a test that wants a
// different run changes a copy. With stretches of 1 MiB the three files have 4, 3 and 1 stretches,
// the last of each one short, which makes 8 prints.
const CSyntheticRun& SyntheticRun()
{
    static const CSyntheticRun run({(3 << 20) + 5000, (2 << 20) + 777, 40000});
    return run;
}

// Overwrites count bytes in place, lowest byte first: value 3 with count 4 gives 03 00 00 00. The
// vector is not grown, so at + count must lie within it, and count may be at most 8, because
// shifting a 64-bit value by 64 is undefined.
void PutLittleEndian(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int count)
{
    for (int i = 0; i < count; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A map someone changed and sealed again with a digest that matches: only its figures can
// give it away.
std::vector<uint8_t> Resealed(std::vector<uint8_t> bytes)
{
    XXH128_canonical_t canonical;
    // The digest covers everything except the last 16 bytes, where it is stored itself. With fewer
    // than 16 bytes the subtraction would wrap round. The canonical form has the same byte order
    // on every machine.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size() - 16));
    std::memcpy(bytes.data() + bytes.size() - 16, canonical.digest, 16);
    return bytes;
}

// What is found when nothing has happened to the files since they were written. Each call makes a
// new list, so a case can spoil its own without touching the next one's.
std::vector<CFileSeen> FilesAsWritten()
{
    std::vector<CFileSeen> files;
    for (const CPrintedFile& printed : SyntheticRun().prints.files) {
        CFileSeen seen;
        seen.number = printed.number;
        seen.present = true;
        seen.size = printed.size;
        std::memcpy(seen.header, printed.header, kTestHeaderSize);
        seen.selfConsistent = true;
        files.push_back(seen);
    }
    return files;
}

TEST(MapFile, WrittenMapReadsBackAsTheSamePrints)
{
    const std::vector<uint8_t> bytes = WriteMap(SyntheticRun().prints);
    // Header, 24 bytes a file, 16 bytes a print, a speed record of 8 bytes as no speed was added,
    // and the digest: 28 + 72 + 128 + 8 + 16 = 252 bytes. The reasons expected further down quote
    // this figure.
    EXPECT_EQ(bytes.size(), 28 + 3 * 24 + SyntheticRun().prints.prints.size() * 16 + 8 + 16);
    const CMapRead read = ReadMap(bytes.data(), bytes.size());
    ASSERT_EQ(read.problem, MapProblem::None) << read.reason;
    EXPECT_EQ(read.reason, "");
    EXPECT_EQ(read.run.stretchBytes, SyntheticRun().prints.stretchBytes);
    ASSERT_EQ(read.run.files.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const CPrintedFile& a = read.run.files[i];
        const CPrintedFile& b = SyntheticRun().prints.files[i];
        EXPECT_EQ(a.number, b.number);
        EXPECT_EQ(a.size, b.size);
        EXPECT_EQ(a.firstStretch, b.firstStretch);
        EXPECT_EQ(a.runOffset, b.runOffset);
        EXPECT_EQ(std::memcmp(a.header, b.header, kTestHeaderSize), 0);
    }
    ASSERT_EQ(read.run.prints.size(), SyntheticRun().prints.prints.size());
    for (size_t i = 0; i < read.run.prints.size(); ++i) {
        EXPECT_EQ(read.run.prints[i].print, SyntheticRun().prints.prints[i].print);
        EXPECT_EQ(read.run.prints[i].key, SyntheticRun().prints.prints[i].key);
    }
    // The map read back checks the files as well as the prints it was made from.
    CStretchChecker checker(read.run);
    // Stretches are numbered through the whole run. The first file takes 0 to 3, so 4 is the first
    // stretch of the second file, and its data starts at that file's first byte.
    EXPECT_EQ(checker.Check(4, SyntheticRun().files[1].data(), 1 << 20).kind, StretchClass::Intact);

    // The overload that reads from a stream must accept the same bytes.
    std::istringstream stream(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(ReadMap(stream).problem, MapProblem::None);
}

// A map of the last version: no speed record, version 1, sealed as that version sealed it.
std::vector<uint8_t> VersionOneMap(const CRunPrints& run)
{
    std::vector<uint8_t> bytes = WriteMap(run);
    // Cuts out the 8 bytes just before the digest, which is the whole speed record only when the
    // run has no speeds. The length is patched after this, so that it counts the shortened map,
    // and the sealing comes last because the digest covers both patched fields.
    bytes.erase(bytes.end() - 16 - 8, bytes.end() - 16);
    PutLittleEndian(bytes, 8, 1, 4);
    PutLittleEndian(bytes, 16, bytes.size(), 8);
    return Resealed(bytes);
}

TEST(MapFile, KeepsTheWriteSpeedAndStillReadsMapsWithoutIt)
{
    // A copy, so that the speeds added here do not reach the other tests, which count on a record
    // of 8 bytes.
    CRunPrints run = SyntheticRun().prints;
    run.writeSpeed.Add(0, 16 << 20, 0.5);         // 32 MB/s
    run.writeSpeed.Add(16 << 20, 4 << 20, 1.0);   // 4 MB/s, a short last stretch
    const std::vector<uint8_t> bytes = WriteMap(run);
    const CMapRead read = ReadMap(bytes.data(), bytes.size());
    ASSERT_EQ(read.problem, MapProblem::None) << read.reason;
    const std::vector<CSpeedPoint> points = read.run.writeSpeed.Points();
    ASSERT_EQ(points.size(), 2u);
    // The speeds need not come back exactly, only to within half a tenth. A MB here is 2^20 bytes:
    // 16 of them in 0.5 s make 32 MB/s.
    EXPECT_NEAR(points[0].mbps, 32.0, 0.05);
    // The short last stretch must keep its own length and not be rounded up to the 16 MiB of the
    // one before it.
    EXPECT_EQ(points[1].bytes, 4u << 20);
    EXPECT_NEAR(points[1].mbps, 4.0, 0.05);
    EXPECT_EQ(read.run.prints.size(), run.prints.size());

    const std::vector<uint8_t> old = VersionOneMap(SyntheticRun().prints);
    // 8 bytes fewer than the current version writes for the same run: 244 instead of 252.
    EXPECT_EQ(old.size(), 28 + 3 * 24 + SyntheticRun().prints.prints.size() * 16 + 16);
    const CMapRead oldRead = ReadMap(old.data(), old.size());
    ASSERT_EQ(oldRead.problem, MapProblem::None) << oldRead.reason;
    EXPECT_TRUE(oldRead.run.writeSpeed.Empty());
    ASSERT_EQ(oldRead.run.prints.size(), SyntheticRun().prints.prints.size());
    // In the old layout the last print ends right at the digest. A reader that still set 8 bytes
    // aside for a speed record would go wrong here first.
    EXPECT_EQ(oldRead.run.prints.back().key, SyntheticRun().prints.prints.back().key);
}

TEST(MapFile, DamagedOrForgedMapIsRefusedWithItsReason)
{
    const std::vector<uint8_t> good = WriteMap(SyntheticRun().prints);
    // Changes the finished bytes and leaves the old digest in place. Unless the result goes
    // through Resealed, a check made ahead of the digest, or the digest itself, has to catch it.
    const auto changed = [&good](std::function<void(std::vector<uint8_t>&)> change) {
        std::vector<uint8_t> bytes(good);
        change(bytes);
        return bytes;
    };
    // Changes the run before it is written, so WriteMap seals the wrong figures with a matching
    // digest and the checks on the figures themselves have to refuse them.
    const auto forged = [](std::function<void(CRunPrints&)> change) {
        CRunPrints run = SyntheticRun().prints;
        change(run);
        return WriteMap(run);
    };
    // The reason is compared word for word, so a case also pins down which check refuses the map,
    // not merely that one does.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        MapProblem problem;
        const char* reason;
    };
    // The patches rely on the layout: version at byte 8, the map's own length at 16, the file
    // count at 24, the speed record in the 8 bytes before the digest. A changed first byte is
    // reported as another file although the digest no longer matches either, so the start is
    // judged before the digest. A length of 2^62 is refused as too long and not as a map cut
    // short, so the limit comes before the comparison with the bytes at hand. A last file of
    // 4,000,000 bytes needs 4 stretches: 4 + 3 + 4 = 11, against 8 prints of 16 bytes.
    const Case cases[] = {
        {"empty", {}, MapProblem::Truncated, "it is empty"},
        {"cut inside the magic", changed([](auto& b) { b.resize(5); }), MapProblem::Truncated,
         "it is cut short: 5 bytes, less than a map's header"},
        {"cut in the header", changed([](auto& b) { b.resize(30); }), MapProblem::Truncated,
         "it is cut short: 30 bytes, less than a map's header"},
        {"cut by one byte", changed([](auto& b) { b.pop_back(); }), MapProblem::Truncated,
         "it is cut short: 251 of 252 bytes"},
        {"a byte appended", changed([](auto& b) { b.push_back(0); }), MapProblem::Corrupted,
         "it is 253 bytes, not the 252 it says"},
        {"a byte of a print changed", changed([](auto& b) { b[150] ^= 1; }), MapProblem::Corrupted,
         "its digest does not match its contents"},
        {"a byte of a header changed", changed([](auto& b) { b[40] ^= 0x80; }),
         MapProblem::Corrupted, "its digest does not match its contents"},
        {"a byte of the digest changed", changed([](auto& b) { b.back() ^= 1; }),
         MapProblem::Corrupted, "its digest does not match its contents"},
        {"another file", changed([](auto& b) { b[0] = 'P'; }), MapProblem::Unusable,
         "it does not start as a map does"},
        {"a later version", Resealed(changed([](auto& b) { PutLittleEndian(b, 8, 3, 4); })),
         MapProblem::Unusable, "it is of version 3, which this version does not read"},
        {"a speed record longer than the map",
         Resealed(changed([](auto& b) { PutLittleEndian(b, b.size() - 20, 1000, 4); })),
         MapProblem::Unusable, "its speed record does not fit it"},
        {"a speed record of another stretch size",
         Resealed(changed([](auto& b) { PutLittleEndian(b, b.size() - 24, 1 << 20, 4); })),
         MapProblem::Unusable, "its speed record does not fit it"},
        {"a speed record past any drive",
         Resealed([&forged] {
             // One speed is added so that the record holds a figure to overwrite. WriteMap has
             // sealed the map by then, so it must be sealed again after the patch, or the digest
             // would be blamed instead of the speed.
             std::vector<uint8_t> bytes = forged([](CRunPrints& r) { r.writeSpeed.Add(0, 1 << 20, 1); });
             PutLittleEndian(bytes, bytes.size() - 16 - 8 - 8, CSpeedProfile::kMostTenths + 1, 4);
             return bytes;
         }()),
         MapProblem::Unusable, "its speed record does not fit it"},
        {"a length past any map",
         Resealed(changed([](auto& b) { PutLittleEndian(b, 16, uint64_t{1} << 62, 8); })),
         MapProblem::Unusable,
         "it says it is 4,611,686,018,427,387,904 bytes, longer than any map"},
        {"no files", forged([](CRunPrints& r) { r.files.clear(); }), MapProblem::Unusable,
         "it names 0 files, not 1 to 1,000"},
        {"a file count past any run",
         Resealed(changed([](auto& b) { PutLittleEndian(b, 24, 0xFFFFFFFF, 4); })),
         MapProblem::Unusable, "it names 4,294,967,295 files, not 1 to 1,000"},
        {"more files than it holds",
         Resealed(changed([](auto& b) { PutLittleEndian(b, 24, 1000, 4); })), MapProblem::Unusable,
         "its 1,000 files do not fit in it"},
        {"stretches of 3 bytes", forged([](CRunPrints& r) { r.stretchBytes = 3; }),
         MapProblem::Unusable, "its stretches of 3 bytes are none this program makes"},
        {"stretches of 128 MiB", forged([](CRunPrints& r) { r.stretchBytes = 128 << 20; }),
         MapProblem::Unusable, "its stretches of 134,217,728 bytes are none this program makes"},
        {"files out of order", forged([](CRunPrints& r) { r.files[1].number = 2; }),
         MapProblem::Unusable, "its file 2 is not numbered 1"},
        {"a file under one block", forged([](CRunPrints& r) { r.files[2].size = 16; }),
         MapProblem::Unusable, "its TESTDATA.002 is 16 bytes, shorter than any test file"},
        {"sizes that need more prints than it holds",
         forged([](CRunPrints& r) { r.files[2].size = 4000000; }), MapProblem::Unusable,
         "its files have 11 stretches, its prints 128 bytes"},
        {"prints its files do not need", forged([](CRunPrints& r) { r.prints.push_back({}); }),
         MapProblem::Unusable, "its files have 8 stretches, its prints 144 bytes"},
    };
    for (const Case& c : cases) {
        const CMapRead read = ReadMap(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(read.problem, c.problem) << c.what << ": " << read.reason;
        EXPECT_EQ(read.reason, c.reason) << c.what;
        // A refused map hands out no part of its run, so a caller that overlooks the problem has
        // no files or prints to work with.
        EXPECT_TRUE(read.run.files.empty() && read.run.prints.empty()) << c.what;
    }
}

TEST(MapFile, StreamThatIsNotThereOrTooLongIsNoMap)
{
    // A file stream whose open failed has failbit set too, so this takes the place of a map file
    // that is not there.
    std::istringstream failed;
    failed.setstate(std::ios::failbit);
    const CMapRead missing = ReadMap(failed);
    EXPECT_EQ(missing.problem, MapProblem::Missing);
    EXPECT_EQ(missing.reason, "it could not be opened");

    // 1,000 bytes past the limit, and the reason gives the full 18,915,420, so the stream's whole
    // length is reported and not just that the limit of 18,914,420 was passed.
    std::istringstream huge(std::string(kMaxMapBytes + 1000, '\0'));
    const CMapRead tooLong = ReadMap(huge);
    EXPECT_EQ(tooLong.problem, MapProblem::Unusable);
    EXPECT_EQ(tooLong.reason, "it is 18,915,420 bytes, longer than any map");
    // One byte over the limit is the shortest input refused for its length, here through the
    // overload that takes a buffer.
    const std::vector<uint8_t> tooMany(kMaxMapBytes + 1);
    const CMapRead tooLongBytes = ReadMap(tooMany.data(), tooMany.size());
    EXPECT_EQ(tooLongBytes.problem, MapProblem::Unusable);
    EXPECT_EQ(tooLongBytes.reason, "it is 18,914,421 bytes, longer than any map");
}

TEST(MapFile, MapFitsOnlyTheFilesOfItsOwnRun)
{
    // Each change is made to a fresh list from FilesAsWritten, which by itself fits the map.
    struct Case {
        const char* what;
        std::function<void(std::vector<CFileSeen>&)> change;
        MapProblem problem;
        const char* reason;
    };
    const Case cases[] = {
        {"the files as written", [](auto&) {}, MapProblem::None, ""},
        {"TESTDATA.001 missing", [](auto& f) { f[1].present = false; }, MapProblem::None, ""},
        // A drive that damaged a header: the map still shows where and how.
        {"a damaged header beside good ones",
         [](auto& f) {
             // One bit of the header differs and the file no longer agrees with itself, which
             // passes for damage. The other two files still hold headers the map knows, and that
             // ties the map to this run.
             f[0].header[3] ^= 1;
             f[0].selfConsistent = false;
         },
         MapProblem::None, ""},
        {"another size", [](auto& f) { f[2].size += 4096; }, MapProblem::OtherRun,
         "it is of other test files: TESTDATA.002 is 44,096 bytes, not 40,000"},
        {"a file cut short",
         [](auto& f) {
             // 40,000 - 4,096 = 35,904 bytes. The header is still the one the map knows, so the
             // file counts as cut short, not as another run's. The next case has the same size but
             // a changed header, and is refused.
             f[2].size -= 4096;
             f[2].selfConsistent = false;
         },
         MapProblem::None, ""},
        {"shorter, with another header",
         [](auto& f) {
             f[2].size -= 4096;
             f[2].header[0] ^= 1;
             f[2].selfConsistent = false;
         },
         MapProblem::OtherRun,
         "it is of other test files: TESTDATA.002 is 35,904 bytes, not 40,000"},
        {"a file past the map's",
         [](auto& f) {
             // Numbers start at 0, so 3 is the first one that a map of three files does not have.
             CFileSeen extra = f[2];
             extra.number = 3;
             f.push_back(extra);
         },
         MapProblem::OtherRun, "it is of other test files: TESTDATA.003 is not among them"},
        {"no header the map knows",
         [](auto& f) {
             // Each file alone could pass for damaged, but with no known header left nothing ties
             // the map to these files.
             for (CFileSeen& seen : f) {
                 seen.header[0] ^= 1;
                 seen.selfConsistent = false;
             }
         },
         MapProblem::OtherRun, "it is of other test files: no file holds a header the map knows"},
        {"a whole file of another run", [](auto& f) { f[1].header[15] ^= 1; }, MapProblem::OtherRun,
         "it is of other test files: TESTDATA.001 is whole but not the file the map was made "
         "for"},
    };
    const std::vector<uint8_t> bytes = WriteMap(SyntheticRun().prints);
    for (const Case& c : cases) {
        std::vector<CFileSeen> files = FilesAsWritten();
        c.change(files);
        // Read again for each case, because CheckMapFitsFiles writes its verdict into the map it
        // is given and a refusal empties the prints.
        CMapRead map = ReadMap(bytes.data(), bytes.size());
        CheckMapFitsFiles(map, files);
        EXPECT_EQ(map.problem, c.problem) << c.what;
        EXPECT_EQ(map.reason, c.reason) << c.what;
        // The prints must be gone after a refusal and, just as much, still be there when the map
        // fits.
        EXPECT_EQ(map.run.prints.empty(), c.problem != MapProblem::None) << c.what;
    }
}

TEST(MapFile, CacheCopyIsNamedAfterTheFirstFilesHeader)
{
    // Chosen for what a hex conversion can get wrong: 0x00 and 0x01 need their leading zero, and
    // bytes from 0x80 up would show a sign extension. Byte 0 comes first in the name.
    const uint8_t header[kTestHeaderSize] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                             0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x9a};
    EXPECT_EQ(MapCacheName(header), "00017f80abcdefff102030405060709a.map");
}

// Where the cache folder is: the variables that name it differ between the systems.
#if defined(_WIN32)
TEST(MapFile, CacheCopyLivesInTheLocalApplicationData)
{
    // The remaining bytes of the header are zero.
    const uint8_t header[kTestHeaderSize] = {0xab};
    const wchar_t* saved = _wgetenv(L"LOCALAPPDATA");
    // Copied at once, because the pointer from _wgetenv may no longer be valid after the variable
    // is changed.
    const std::wstring keep = saved ? saved : L"";
    // A user name outside the ANSI code page comes through as UTF-8.
    _wputenv_s(L"LOCALAPPDATA", L"C:\\Users\\Zo\u00eb\\AppData\\Local\\");
    // The variable ends in a backslash, and the path must not get a second one.
    EXPECT_EQ(MapCachePath(header),
              "C:\\Users\\Zo\xc3\xab\\AppData\\Local\\tallyvane\\maps\\" + MapCacheName(header));
    _wputenv_s(L"LOCALAPPDATA", keep.c_str());
}
#else
// XDG_CACHE_HOME wins when it is usable, then .cache under HOME. If neither gives an absolute path
// there is no cache path at all. A slash at the end of either variable is not doubled.
TEST(MapFile, CacheCopyLivesInTheUsersCacheFolder)
{
    const uint8_t header[kTestHeaderSize] = {0xab};
    struct Case {
        const char* xdgCacheHome;  // nullptr: not set
        const char* home;
        std::string folder;  // "" : no cache path
    };
    const Case cases[] = {
        {"/var/cache/me", "/home/me", "/var/cache/me"},
        {"/var/cache/me/", "/home/me", "/var/cache/me"},
        {nullptr, "/home/me", "/home/me/.cache"},
        {"", "/home/me", "/home/me/.cache"},
        {"relative/cache", "/home/me/", "/home/me/.cache"},  // only an absolute path counts
        {nullptr, nullptr, ""},
        {nullptr, "relative", ""},
    };
    // Returns a copy, since setenv may invalidate what getenv pointed to. The optional keeps a
    // variable that was not set apart from one set to nothing, so each can be put back as it was.
    const auto saved = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const std::optional<std::string> xdg = saved("XDG_CACHE_HOME");
    const std::optional<std::string> home = saved("HOME");
    const auto set = [](const char* name, const char* value) {
        if (value) {
            // The 1 lets setenv replace a value that is already there. Without it the first case's
            // folder would stay for the later ones.
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    for (const Case& c : cases) {
        set("XDG_CACHE_HOME", c.xdgCacheHome);
        set("HOME", c.home);
        // Without a folder the expected path is empty as a whole, not a path that starts at the
        // root.
        const std::string expected =
            c.folder.empty() ? "" : c.folder + "/tallyvane/maps/" + MapCacheName(header);
        // EXPECT and not ASSERT: a failed ASSERT would leave the test here and skip putting the
        // variables back, and later tests in the process would see this case's values.
        EXPECT_EQ(MapCachePath(header), expected) << (c.xdgCacheHome ? c.xdgCacheHome : "(unset)")
                                                  << ", " << (c.home ? c.home : "(unset)");
    }
    set("XDG_CACHE_HOME", xdg ? xdg->c_str() : nullptr);
    set("HOME", home ? home->c_str() : nullptr);
}
#endif

}  // namespace
