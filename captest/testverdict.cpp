/*
 * Turns the findings of a check, or of a write that stopped early, into the text, caption and
 * flags shown to the user. MakeTestVerdict decides intact or not from the files' results alone;
 * for a failed check it then adds lost writes, map losses, the intact count and the advice, in
 * that order. MakeWriteVerdict builds its shorter text from the finding that stopped the write,
 * and both take their advice from FormatNextStep. The functions keep no state between calls, so
 * the outcomes passed in must be complete.
 */
#include "captest/testverdict.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "captest/runfindings.h"
#include "util/numbertext.h"

std::string FormatCompareOk(uint64_t size)
{
    char text[64];
    std::snprintf(text, sizeof text, "Compare OK (%.2f MB)",
                  static_cast<double>(size) / 1024.0 / 1024.0);
    return text;
}

namespace {

// Below a MiB a fake keeps next to nothing: no size is worth naming, nor a partition.
constexpr uint64_t kUsableSizeFloor = 1u << 20;

// Down and Up work in whole numbers and are exact; Nearest goes through a double and the rounding
// of printf.
enum class Rounding { Nearest, Down, Up };

// "27,890.00": MB with two decimals and thousands separators, for figures people compare.
std::string MegabytesText(uint64_t bytes, Rounding rounding = Rounding::Nearest)
{
    char text[64];
    if (rounding == Rounding::Nearest) {
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1048576.0);
    } else {
        // In hundredths of a MB, exactly: 100 times the largest set (999 files of 4 GiB) fits.
        const uint64_t scaled = bytes * 100;
        // 4,000,100 bytes give 400,010,000 / 1,048,576 = 381 and a remainder: Down prints 3.81, Up
        // 3.82.
        const uint64_t hundredths =
            scaled / 1048576 + (rounding == Rounding::Up && scaled % 1048576 != 0 ? 1 : 0);
        std::snprintf(text, sizeof text, "%llu.%02llu",
                      static_cast<unsigned long long>(hundredths / 100),
                      static_cast<unsigned long long>(hundredths % 100));
    }
    return GroupThousands(text);
}

}  // namespace

std::string FormatIntactLine(const std::vector<CTestFileResult>& results)
{
    size_t intactFiles = 0;
    uint64_t intactBytes = 0;
    uint64_t totalBytes = 0;
    const CTestFileResult* firstDifference = nullptr;
    for (const CTestFileResult& r : results) {
        totalBytes += r.size;
        if (r.intact) {
            ++intactFiles;
            intactBytes += r.size;
        } else if (firstDifference == nullptr) {
            // Only the first one is kept; the results stand in file order, so it has the lowest
            // number.
            firstDifference = &r;
        }
    }
    std::string intactText = MegabytesText(intactBytes);
    std::string totalText = MegabytesText(totalBytes);
    // A file that is not intact must show: "3.81 MB of 3.81 MB" would read as all intact when
    // the file that differs is small.
    if (intactBytes < totalBytes && intactText == totalText) {
        // The two now differ for certain: the intact figure is at most its true value, the total
        // at least its own, and the true values differ. With 4,000,000 of 4,000,100 bytes, "3.81
        // of 3.81" becomes "3.81 of 3.82".
        intactText = MegabytesText(intactBytes, Rounding::Down);
        totalText = MegabytesText(totalBytes, Rounding::Up);
    }
    std::string line = "Intact: " + std::to_string(intactFiles) + " of " +
                       std::to_string(results.size()) + " files, " + intactText + " MB of " +
                       totalText + " MB.";
    if (firstDifference != nullptr && firstDifference->missing) {
        line += " " + firstDifference->name + " is missing.";
    } else if (firstDifference != nullptr) {
        line += " First difference in " + firstDifference->name + ".";
    }
    return line;
}

bool IsTestFileIntact(const CCheckOutcome& check)
{
    // all_of is true for an empty list, so without this test a check that read nothing would pass.
    if (check.stopped || check.results.empty()) {
        return false;
    }
    return std::all_of(check.results.begin(), check.results.end(),
                       [](const CTestFileResult& r) { return r.intact; });
}

bool AreOtherRunsFiles(const CCheckOutcome& check, const CWriteOutcome& lastWrite)
{
    // Findings count only when a write ran; a null pointer stands for no write in the test below.
    const CWriteFindings* written = lastWrite.ran ? &lastWrite.findings : nullptr;
    const CCheckFindings* checked = &check.findings;
    if (written == nullptr || written->prints.files.empty()) {
        return false;
    }
    const auto wrote = [written](const uint8_t* header) {
        return std::any_of(written->prints.files.begin(), written->prints.files.end(),
                           [header](const CPrintedFile& file) {
                               return std::memcmp(file.header, header, kTestHeaderSize) == 0;
                           });
    };
    bool otherWhole = false;
    // The verifier adds results for files past the last one present without adding headers for
    // them, so the results can be the longer list.
    const size_t files = std::min(check.results.size(), checked->fileHeaders.size());
    for (size_t i = 0; i < files; ++i) {
        // A missing file, or one whose check was stopped, has no header to compare and speaks for
        // neither side.
        if (!checked->fileHeaders[i].read) {
            continue;
        }
        // A single header of the last write settles it, however many other files are foreign.
        if (wrote(checked->fileHeaders[i].bytes)) {
            return false;
        }
        // A foreign header counts only on a file whose digest matches: damage can change a header,
        // but hardly into the digest of the data behind it.
        otherWhole = otherWhole || check.results[i].intact;
    }
    return otherWhole;
}

std::string FormatSpeedLine(double writeMBps, double readMBps)
{
    char text[96];
    if (writeMBps > 0) {
        std::snprintf(text, sizeof text, "Average speed: write %.1f MB/s, read %.1f MB/s.",
                      writeMBps, readMBps);
    } else {
        std::snprintf(text, sizeof text, "Average speed: read %.1f MB/s.", readMBps);
    }
    return text;
}

namespace {

// The speed line of the last check; empty when it timed nothing. The write's speed is only
// the files' own when the write of this process made them: its TESTDATA.XXX had the header
// read now.
std::string SpeedLine(const CCheckOutcome& check, const CWriteOutcome& lastWrite)
{
    const CCheckFindings* checked = &check.findings;
    if (checked->speed.averageMBps <= 0) {
        return {};
    }
    const CWriteFindings* written = lastWrite.ran ? &lastWrite.findings : nullptr;
    // The order of these tests matters: front() may be called only once the list is known to hold
    // a file.
    const bool sameFiles =
        written != nullptr && checked->headerRead && !written->prints.files.empty() &&
        std::memcmp(written->prints.files.front().header, checked->header, kTestHeaderSize) == 0;
    // A write speed of 0 makes FormatSpeedLine leave the write out, so files from elsewhere are
    // not credited with this process's write.
    return FormatSpeedLine(sameFiles ? written->speed.averageMBps : 0, checked->speed.averageMBps);
}

}  // namespace

std::string FormatLostWritesLine(const CCheckFindings& checked)
{
    std::string what;
    switch (checked.lost) {
    case LostWrite::None:
        return {};
    case LostWrite::Gone:
        what = checked.lostName + " is gone, though Copy wrote it whole";
        break;
    // Both mean a file shorter than recorded: Short is under the smallest test size and was not
    // read at all, Shorter was read and then found to lack its end.
    case LostWrite::Short:
    case LostWrite::Shorter:
        what = checked.lostName + " came back " + MegabytesText(checked.lostSize) +
               " MB long, though Copy wrote " + MegabytesText(checked.writtenSize) + " MB to it";
        break;
    case LostWrite::Unfinished:
        what = checked.lostName +
               " came back without the digest Copy wrote into its header when the file was whole";
        break;
    }
    return what +
           ": the drive lost data written to it. Some fake drives keep the newest writes in "
           "their own memory and lose them when unplugged.";
}

std::string FormatNextStep(NextStep step, uint64_t usableBytes)
{
    switch (step) {
    case NextStep::Fake:
        // The same floor decides namesUsableSize in both verdicts, so the text and the offer of a
        // smaller partition agree: 512 KiB gets this sentence and no offer, 8 GiB gets the one
        // below.
        if (usableBytes < kUsableSizeFloor) {
            return "What to do: return the drive: it keeps next to nothing of what is written "
                   "to it.";
        }
        return "What to do: return the drive. As it is, files stored past its first " +
               SizeText(usableBytes) +
               " are lost; it can serve only for less, in a partition no larger than that.";
    case NextStep::Failing:
        return "What to do: copy off what you need and stop using the drive: it damages what is "
               "stored on it.";
    case NextStep::LostWrites:
        return "What to do: return the drive: it loses what was written to it last, so no file "
               "on it is safe.";
    case NextStep::Unknown:
        break;
    }
    return "What to do: do not trust this drive with your data; return it.";
}

TestVerdict MakeTestVerdict(const CCheckOutcome& check, const CWriteOutcome& lastWrite)
{
    if (IsTestFileIntact(check)) {
        std::string text = FormatCompareOk(check.totalSize);
        const std::string speed = SpeedLine(check, lastWrite);
        if (!speed.empty()) {
            text += '\n';
            text += speed;
        }
        text += '\n';
        // This must return before the sentence that says the drive holds what it offered, since
        // reads from memory prove nothing about the drive.
        if (check.fromMemory) {
            // Nothing is proven yet: the drive itself may not have been read.
            text += kFromMemoryText;
            return {true, text, "Warning", true};
        }
        char proven[160];
        std::snprintf(proven, sizeof proven,
                      "All %.2f MB of the test came back as written: the drive holds what it "
                      "offered.",
                      static_cast<double>(check.totalSize) / 1024.0 / 1024.0);
        text += proven;
        return {true, text, "Message"};
    }
    std::string text = "Contents different !";
    const CCheckFindings* checked = &check.findings;
    const bool lost = checked->lost != LostWrite::None;
    const bool mapped = checked->mapUsed;
    if (lost) {
        text += '\n';
        text += FormatLostWritesLine(*checked);
    }
    if (mapped) {
        // The map may be in use and still yield no lines; the test below then avoids a blank line
        // in the text.
        const std::string losses = FormatLossLines(checked->summary);
        if (!losses.empty()) {
            text += '\n';
            text += losses;
        }
    }
    if (check.results.size() > 1) {
        // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "\n" + std::string&&.
        text += '\n';
        text += FormatIntactLine(check.results);
    }
    // Without a map the summary was never filled in, so its kind is not read; the advice then
    // falls to Unknown unless writes were lost.
    const FailureKind kind = mapped ? checked->summary.kind : FailureKind::None;
    // Lost writes outrank what the map says: a file gone or cut short is advised on as the loss of
    // the newest writes, even where the map would call the drive fake or failing.
    const NextStep step = lost                           ? NextStep::LostWrites
                          : kind == FailureKind::Fake    ? NextStep::Fake
                          : kind == FailureKind::Failing ? NextStep::Failing
                                                         : NextStep::Unknown;
    const uint64_t usable = mapped ? checked->summary.usableBytes : 0;
    text += '\n';
    text += FormatNextStep(step, usable);
    TestVerdict verdict{false, text, "Warning"};
    // Lost writes set this whatever the usable size is; a fake needs at least 1 MiB, and Failing
    // and Unknown never set it.
    verdict.namesUsableSize =
        step == NextStep::LostWrites || (step == NextStep::Fake && usable >= kUsableSizeFloor);
    return verdict;
}

std::optional<TestVerdict> MakeWriteVerdict(const CWriteOutcome& write)
{
    const CWriteFindings* written = &write.findings;
    // A write that ran to its end gets no verdict here, so the caller must be ready for an empty
    // result.
    if (!write.ran || !written->stoppedEarly) {
        return std::nullopt;
    }
    std::string text = "Contents different !";
    text += '\n';
    text += written->earlyLine;
    text += '\n';
    // Only data changed in place point to a failing drive; every other class of finding that
    // stopped the write counts as a fake. For a failing drive FormatNextStep ignores the size
    // passed to it.
    const bool fake = written->earlyFinding.kind != StretchClass::Changed;
    text += FormatNextStep(fake ? NextStep::Fake : NextStep::Failing, written->holdsBytes);
    TestVerdict verdict{false, text, "Warning"};
    verdict.namesUsableSize = fake && written->holdsBytes >= kUsableSizeFloor;
    return verdict;
}
