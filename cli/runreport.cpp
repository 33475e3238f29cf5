/*
 * Puts a run's outcomes into words for programs and for people: JSON fields, a character map, and
 * the two string encoders both forms of output need. FindingsJsonFields and MapLines first use
 * CRunOutcome to decide which outcome belongs to this run, and treat the other as absent. Both
 * then prefer the check's map, and fall back to what a compare without a map or an early stop can
 * tell. Nothing is kept between calls, and the outcomes are only read.
 */
#include "cli/runreport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "captest/runfindings.h"
#include "captest/testverdict.h"
#include "util/displaytext.h"
#include "util/numbertext.h"

namespace {

constexpr uint64_t kMiB = 1048576;

std::string Number(uint64_t value)
{
    return std::to_string(value);
}

// The caller formats the number even when it is not known. That text is then dropped, so a
// placeholder 0 does not reach the output.
std::string NullOr(bool known, const std::string& json)
{
    return known ? json : "null";
}

// Empty text means there is nothing to tell, so it becomes null and not "".
std::string StringOrNull(const std::string& text)
{
    return text.empty() ? "null" : JsonString(text);
}

std::string SpeedJson(const CRunSpeed* speed)
{
    // 0 where nothing was timed.
    if (speed == nullptr || speed->averageMBps <= 0) {
        return "null";
    }
    char text[96];
    std::snprintf(text, sizeof text, "{\"average_mb_per_s\": %.2f, \"slowest_mb_per_s\": %.2f}",
                  speed->averageMBps, speed->slowestMBps);
    return text;
}

// Sorts the ranges into three lists in one pass, in the map's order. Intact ranges are left out,
// so a map without losses gives three empty lists, unlike the null that stands for no map.
std::string LossesJson(const CLossMap& map)
{
    std::string lost, overwritten, changed;
    for (const CLossRange& range : map.Ranges()) {
        std::string* list = range.kind == StretchClass::Lost          ? &lost
                            : range.kind == StretchClass::Overwritten ? &overwritten
                            : range.kind == StretchClass::Changed     ? &changed
                                                                      : nullptr;
        if (list == nullptr) {
            continue;
        }
        *list += (list->empty() ? "" : ", ") + std::string("{\"start\": ") + Number(range.start) +
                 ", \"end\": " + Number(range.end) + "}";
    }
    return "{\"lost\": [" + lost + "], \"overwritten\": [" + overwritten + "], \"changed\": [" +
           changed + "]}";
}

// The characters must agree with the legend line in DrawRunMap, which spells them out separately.
char MapCharacter(StretchClass kind)
{
    switch (kind) {
    case StretchClass::Intact:
        return '.';
    case StretchClass::Lost:
        return '_';
    case StretchClass::Overwritten:
        return 'o';
    case StretchClass::Changed:
        return 'x';
    }
    return '?';
}

}  // namespace

// Walks the text one UTF-8 sequence at a time, so a multi-byte character is copied whole and only
// single bytes are tested for escaping.
std::string JsonString(const std::string& bytes)
{
    std::string json = "\"";
    std::string_view rest(bytes);
    while (!rest.empty()) {
        const size_t length = Utf8SequenceLength(rest);
        const char c = rest[0];
        char escaped[8] = {};
        if (length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\udc%02x", static_cast<unsigned char>(c));
            json += escaped;
        } else if (length > 1) {
            json.append(rest.substr(0, length));
        } else if (c == '"') {
            json += "\\\"";
        } else if (c == '\\') {
            json += "\\\\";
        } else if (c == '\n') {
            json += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json += c;
        }
        // A malformed byte reports length 0. Dropping one byte then keeps the loop moving and lets
        // the next byte be judged on its own.
        rest.remove_prefix(length == 0 ? 1 : length);
    }
    return json + "\"";
}

// Invalid UTF-8 is escaped first, while sequences are still whole. The loop can then go byte by
// byte: the bytes of a valid multi-byte character are 0x80 or above and pass through, while a tab
// becomes \x09.
std::string PlainText(const std::string& bytes)
{
    std::string text;
    for (const char c : EscapeInvalidUtf8(bytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

std::string FindingsJsonFields(const CWriteOutcome& write, const CCheckOutcome& check,
                               const CRunOutcome& outcome)
{
    // Null where the outcome is not this run's, so figures left in it cannot slip into the fields.
    // Each use below tests the pointer first.
    const CWriteFindings* written = outcome.wrote ? &write.findings : nullptr;
    const CCheckFindings* checked = outcome.compared ? &check.findings : nullptr;
    const bool early = written != nullptr && written->stoppedEarly;

    // What the verdict rests on: the check's map where it had one, else its files; after an
    // early stop, what was written and what the sample showed the drive holds.
    bool known = false;
    uint64_t tested = 0;
    bool intactKnown = false;
    uint64_t intact = 0;
    bool usableKnown = false;
    uint64_t usable = 0;
    uint64_t wrapPeriod = 0;
    std::string losses = "null";
    // The three sources are tried from the most to the least telling. When none applies, after an
    // error for example, the known flags stay false and the sizes come out as null.
    if (checked != nullptr && checked->mapUsed) {
        const CLossSummary& summary = checked->summary;
        known = intactKnown = usableKnown = true;
        tested = summary.testedBytes;
        intact = summary.intactBytes;
        usable = summary.usableBytes;
        wrapPeriod = summary.wrapPeriod;
        losses = LossesJson(checked->map);
    } else if (outcome.compared) {
        known = intactKnown = true;
        tested = check.totalSize;
        // Starts false for an empty list, so a compare with no file results does not report the
        // drive as usable.
        bool allIntact = !check.results.empty();
        // With two files of 4 GB of which one differs, intact is 4 GB and usable is null. With
        // both intact, usable equals the tested size.
        for (const CTestFileResult& result : check.results) {
            intact += result.intact ? result.size : 0;
            allIntact = allIntact && result.intact;
        }
        // Without a map a file that differs tells nothing of where in it the drive failed.
        usableKnown = allIntact;
        // Set even when usableKnown is false; NullOr drops it then.
        usable = tested;
    } else if (early) {
        // intactKnown stays false, because nothing was compared.
        known = usableKnown = true;
        tested = outcome.bytesWritten;
        usable = written->holdsBytes;
        if (written->earlyFinding.kind == StretchClass::Overwritten) {
            // The shift is signed but the period is a distance, so the sign is dropped: a shift of
            // -8 GiB gives 8589934592.
            wrapPeriod = static_cast<uint64_t>(std::llabs(written->earlyFinding.shift));
        }
    }

    // Every field starts with a comma, so the caller must already have written at least one field
    // of the object.
    std::string fields;
    fields += ", \"stopped_early\": " + std::string(early ? "true" : "false");
    // early is true only when written is set, so the pointer needs no test of its own here.
    fields += ", \"early_line\": " + (early ? StringOrNull(written->earlyLine) : "null");
    const bool lost = checked != nullptr && checked->lost != LostWrite::None;
    fields += ", \"lost_write\": " + (lost ? StringOrNull(FormatLostWritesLine(*checked)) : "null");
    fields +=
        ", \"map_used\": " + std::string(checked != nullptr && checked->mapUsed ? "true" : "false");
    // map_source and map_reason exclude each other: the first is filled for a compare that used a
    // map, the second for one that did not.
    fields += ", \"map_source\": " +
              (checked != nullptr && checked->mapUsed ? StringOrNull(checked->mapSource) : "null");
    fields += ", \"map_reason\": " +
              (checked != nullptr && !checked->mapUsed ? StringOrNull(checked->mapReason) : "null");
    fields += ", \"drive_map_problem\": " +
              (written != nullptr ? StringOrNull(written->driveMapProblem) : "null");
    fields += ", \"cache_map_problem\": " +
              (written != nullptr ? StringOrNull(written->cacheMapProblem) : "null");
    fields += ", \"tested_bytes\": " + NullOr(known, Number(tested));
    fields += ", \"intact_bytes\": " + NullOr(intactKnown, Number(intact));
    fields += ", \"usable_bytes\": " + NullOr(usableKnown, Number(usable));
    // A period of 0 means that no wrap was found.
    fields += ", \"wrap_period_bytes\": " + NullOr(wrapPeriod != 0, Number(wrapPeriod));
    fields += ", \"losses\": " + losses;
    fields += ", \"write_speed\": " + SpeedJson(written != nullptr ? &written->speed : nullptr);
    fields += ", \"read_speed\": " + SpeedJson(checked != nullptr ? &checked->speed : nullptr);
    return fields;
}

// Works in three passes: it finds the stretch size for the legend, fills rows of kMapColumns
// characters with their offsets, then pads the offsets to one width.
std::string DrawRunMap(const CLossMap& map)
{
    const std::vector<CLossRange>& ranges = map.Ranges();
    uint64_t stretches = 0;
    for (const CLossRange& range : ranges) {
        stretches += range.stretches;
    }
    // Returning here also keeps the division for the mean from dividing by zero.
    if (stretches == 0) {
        return {};
    }
    // The map keeps ranges, not stretches: the stretch size is the power of two (1 MiB at
    // least) that the mean stretch rounds up to, as each file's last stretch may be short.
    const uint64_t mean = (map.MappedBytes() + stretches - 1) / stretches;
    uint64_t stretchBytes = kMiB;
    // A file of 10 MiB in stretches of 4 MiB has three of them, the last only 2 MiB. The mean is
    // about 3.3 MiB, so the size doubles from 1 to 2 to 4 MiB, which is the true one.
    while (stretchBytes < mean) {
        stretchBytes *= 2;
    }

    // Each line's first stretch's place, in whole MB, and its characters. Within a range the
    // stretches lie evenly but for a short last stretch of a file: a place may be off by less
    // than a stretch, which rounding to the MB hides.
    std::vector<std::pair<std::string, std::string>> lines;
    for (const CLossRange& range : ranges) {
        for (uint64_t k = 0; k < range.stretches; ++k) {
            // A row is begun only when the last one is full, so a row can hold the end of one
            // range and the start of the next.
            if (lines.empty() || lines.back().second.size() == kMapColumns) {
                // Multiplying before dividing keeps the fraction of a stretch. In a range of 128
                // stretches from 0 to 512 MiB, stretch 64 starts at 256 MiB and heads its row as
                // "256 MB".
                const uint64_t start =
                    range.start + (range.end - range.start) * k / range.stretches;
                lines.emplace_back(GroupThousands((start + kMiB / 2) / kMiB) + " MB", "");
            }
            lines.back().second += MapCharacter(range.kind);
        }
    }
    // The offsets are right-aligned, so the longest must be known before the first row is drawn.
    size_t width = 0;
    for (const auto& line : lines) {
        width = std::max(width, line.first.size());
    }
    std::string drawing = "Map of the run, one character per stretch of " +
                          GroupThousands(stretchBytes / kMiB) +
                          " MB: . intact, _ lost, o overwritten, x changed";
    for (const auto& [offset, marks] : lines) {
        drawing += "\n" + std::string(width - offset.size(), ' ') + offset + "  " + marks;
    }
    return drawing;
}

// A compare is looked at before the write, so an early stop is mentioned only when no compare
// reached a verdict.
std::string MapLines(const CWriteOutcome& write, const CCheckOutcome& check,
                     const CRunOutcome& outcome)
{
    const CCheckFindings* checked = outcome.compared ? &check.findings : nullptr;
    if (checked != nullptr && checked->mapUsed) {
        return DrawRunMap(checked->map);
    }
    if (checked != nullptr) {
        // The reason goes through PlainText because a control character in it would otherwise
        // reach the terminal.
        return "No map of the run: " +
               PlainText(checked->mapReason.empty() ? "none was found" : checked->mapReason);
    }
    const CWriteFindings* written = outcome.wrote ? &write.findings : nullptr;
    if (written != nullptr && written->stoppedEarly) {
        return "No map of the run: the write stopped at the first loss it proved, so nothing was "
               "read back. Compare the files written with --verify-only to map them.";
    }
    return {};
}
