// What a shrink came to, in words both front ends show: the same on every system.
#include "captest/lossmap.h"
#include "probe/probesession.h"
#include "shrink/shrinksession.h"

// Builds the lines in a fixed order: probe verdict, message, the sentence on the new partition,
// probe notes. Message and notes don't depend on the status, so a shrink that isn't Done can still
// report them.
std::vector<std::string> ShrinkResultLines(const CShrinkResult& result)
{
    std::vector<std::string> lines;
    // A probe that ran is not enough: without Done its verdict is left out.
    if (result.probed && result.status == CShrinkResult::Status::Done) {
        for (const std::string& line : ProbeVerdictLines(result.probe)) lines.push_back(line);
    }
    if (!result.message.empty()) lines.push_back(result.message);
    if (result.status == CShrinkResult::Status::Done) lines.push_back(ShrinkDoneLine(result));
    for (const std::string& note : result.probeNotes) lines.push_back(note);
    return lines;
}

// Checks no status itself; ShrinkResultLines calls it only for Done. plan.endBytes must not exceed
// usable.bytes, since their difference is printed as the gap: 1000 usable and an end at 900 give
// 100.
std::string ShrinkDoneLine(const CShrinkResult& result)
{
    const CShrinkPlan& plan = result.plan;
    return "Wrote a new partition table with one " +
           std::string(ShrinkFilesystemName(plan.filesystem)) + " partition, " + result.partition +
           ", of " + SizeText(plan.PartitionBytes()) + ": it ends " +
           SizeText(result.usable.bytes - plan.endBytes) + " below the usable " +
           SizeText(result.usable.bytes) + ".";
}
