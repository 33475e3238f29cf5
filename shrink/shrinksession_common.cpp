/*
 * Takes a shrink job to a confirmed plan: FindUsableSize identifies the disk and sets
 * result.usable, from the given size or through ProbeUsableSize, and PlanAndConfirm turns that
 * into result.plan and asks the user. EndWrite settles the status after the write. The shared
 * CShrinkResult carries each step's findings to the next, so the order matters: planning before
 * the usable size is set would work on 0 bytes. A false return means status and message are
 * already filled in.
 */
#include "shrink/shrinksession_common.h"

#include <vector>

#include "captest/lossmap.h"
#include "probe/probesession.h"

namespace shrinkcommon {

// The checks form a chain in which each runs only while `problem` is empty, so the first reason
// found is the one reported.
bool FindUsableSize(const CShrinkJob& job, IProbeObserver* observer, const std::atomic<bool>& stop,
                    const std::function<std::string(const platform::DiskInfo&)>& describe,
                    const std::string& rightsProblem, const std::string& probeDrive,
                    platform::DiskInfo* disk, CShrinkResult& result)
{
    std::string problem = LabelProblem(job.label, job.filesystem);
    // A disk that cannot be found is an Error, while the other problems in this function end as
    // Refused.
    if (problem.empty() && !platform::FindDisk(job.drive, disk, &problem)) {
        result.status = CShrinkResult::Status::Error;
        result.message = problem;
        return false;
    }
    if (problem.empty()) {
        result.device = disk->device;
        result.describe = describe(*disk);
        // The size a verdict found holds for its disk only: a stick swapped since is another.
        if (!job.diskIdentity.empty() && disk->identity != job.diskIdentity) {
            problem = "The drive at " + job.drive + " is no longer the one the verdict was "
                      "about (" + job.diskIdentity + ", now " + disk->identity +
                      "). Nothing was written.";
        }
    }
    if (problem.empty()) problem = DiskRefusal(*disk, "the shrink");
    // Missing rights are reported after the disk's own refusal, so a disk that would be refused
    // anyway is named as such first.
    if (problem.empty()) problem = rightsProblem;
    if (problem.empty() && job.sizeBytes != 0) {
        result.usable.bytes = job.sizeBytes;
        // A trial plan, dropped afterwards: it catches an impossible size early, and
        // PlanAndConfirm makes the one that is kept.
        CShrinkPlan plan;
        problem = PlanShrink(result.usable, disk->size, job.filesystem, &plan);
    }
    if (!problem.empty()) {
        result = Refused(result, problem);
        return false;
    }
    // A size given by hand skips the probe and leaves resolution and cache at 0, so its margin is
    // the 4 MiB minimum.
    return job.sizeBytes != 0 ||
           ProbeUsableSize(probeDrive.empty() ? result.device : probeDrive, job, observer, stop,
                           result);
}

namespace {

// The one question, with `label` as it is written.
std::string Question(const CShrinkResult& result, const std::string& label)
{
    return "Shrink " + result.describe + " to one " + ShrinkFilesystemName(result.plan.filesystem) +
           " partition of " + SizeText(result.plan.PartitionBytes()) +
           (label.empty() ? "" : " named " + label) +
           "? Everything on the drive is erased: every file and every partition on it.";
}

}  // namespace

// Takes the result by value and returns the changed copy, so what was learned so far, such as the
// device and its description, survives the refusal.
CShrinkResult Refused(CShrinkResult result, const std::string& message)
{
    result.status = CShrinkResult::Status::Refused;
    result.message = message;
    return result;
}

bool ProbeUsableSize(const std::string& drive, const CShrinkJob& job, IProbeObserver* observer,
                     const std::atomic<bool>& stop, CShrinkResult& result)
{
    const CProbeSession session = RunProbeSession(drive, false, job.probe, observer, stop);
    // Copied before the status is looked at, so the notes reach the user even when the probe
    // failed or was refused.
    result.probeNotes = session.notes;
    if (session.status != CProbeSession::Status::Done) {
        result.status = session.status == CProbeSession::Status::Refused
                            ? CShrinkResult::Status::Refused
                            : CShrinkResult::Status::Error;
        result.message = session.message;
        return false;
    }
    // Set before the verdict is judged, so the refusals below still carry the probe's answer.
    result.probed = true;
    result.probe = session.outcome;
    const CProbeOutcome& outcome = session.outcome;
    const std::vector<std::string> lines = ProbeVerdictLines(outcome);
    const std::string first = lines.empty() ? std::string() : lines.front();
    // Comes before the verdict: even a drive found fake is not shrunk while blocks are still to be
    // put back. A probe that wrote no blocks has nothing to restore and passes.
    if (!outcome.restored && outcome.blocksWritten != 0) {
        // A journal left behind would put old blocks back over the new filesystem.
        result = Refused(result, "Not every block the probe wrote could be put back (" +
                                     outcome.restoreProblem +
                                     "): nothing more was written. Run tallyvane-check --restore "
                                     "on the drive first.");
        return false;
    }
    if (outcome.result == CProbeOutcome::Result::NoFakeFound) {
        result = Refused(result, first + " Nothing was written. Give --size to shrink it anyway.");
        return false;
    }
    if (outcome.result != CProbeOutcome::Result::Fake) {
        // Failing is a verdict about the drive and so a refusal; whatever other result is left
        // counts as an Error.
        const bool failing = outcome.result == CProbeOutcome::Result::Failing;
        result.status = failing ? CShrinkResult::Status::Refused : CShrinkResult::Status::Error;
        result.message = first +
                         (failing ? " A drive that damages data here and there cannot "
                                    "be made safe by a smaller partition."
                                  : "") +
                         " Nothing was written.";
        return false;
    }
    result.usable.bytes = outcome.usableBytes;
    // A lower bound of 5,900 MiB with loss first seen at 5,932 MiB gives 32 MiB. An upper bound
    // not above the lower gives 0, as the unsigned difference would wrap.
    result.usable.resolutionBytes = outcome.usableUpperBytes > outcome.usableBytes
                                        ? outcome.usableUpperBytes - outcome.usableBytes
                                        : 0;
    result.usable.cacheBytes = outcome.cacheBytes;
    return true;
}

bool PlanAndConfirm(const CShrinkJob& job, uint64_t claimedBytes,
                    const std::function<std::string(const CShrinkPlan&)>& missingTool,
                    const std::atomic<bool>& stop, CShrinkResult& result)
{
    std::string problem = PlanShrink(result.usable, claimedBytes, job.filesystem, &result.plan);
    // The second label check, now against the filesystem chosen: under Auto the first allowed 15
    // characters, and FAT32 takes 11.
    if (problem.empty()) problem = LabelProblem(job.label, result.plan.filesystem);
    // Needs the finished plan, since the filesystem in it decides what has to be formatted.
    if (problem.empty()) problem = missingTool(result.plan);
    if (problem.empty() && stop.load()) problem = "Stopped before anything was written.";
    // An unset confirm counts as a no. The question shows the label as it will be written, in
    // capitals on FAT32.
    if (problem.empty() &&
        (!job.confirm ||
         !job.confirm(Question(result, FilesystemLabel(job.label, result.plan.filesystem)))))
        problem = "Not shrunk: nothing was written.";
    // Looked at again because the question may stay open for long, and a stop raised meanwhile
    // must win over a yes.
    if (problem.empty() && stop.load()) problem = "Stopped before anything was written.";
    if (problem.empty()) return true;
    result = Refused(result, problem);
    return false;
}

// Relies on result.written being set as soon as the table is on the disk: the same problem is a
// Refused before that point and an Error after it.
void EndWrite(CShrinkResult& result, const std::string& problem)
{
    if (problem.empty()) {
        result.status = CShrinkResult::Status::Done;
        return;
    }
    result.status = result.written ? CShrinkResult::Status::Error : CShrinkResult::Status::Refused;
    // Past the table the old contents are gone: say so, and how to get a usable drive.
    result.message = result.written ? problem +
                                          " The new partition table is written, so what the drive "
                                          "held is gone: run tallyvane-check --shrink on it again."
                                    : problem;
}

}  // namespace shrinkcommon
