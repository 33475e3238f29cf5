#include "probe/probesession.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/cachefolder.h"
#include "platform/file.h"
#include "probe/probejournal.h"
#include "util/numbertext.h"

namespace fs = std::filesystem;

namespace {

// Whether a capacity test holds the drive: Copy and Compare keep TESTDATA.XXX open, locked,
// for as long as they run. Empty when none does, else why not to go on.
std::string HeldBy(const platform::DiskMount& mount)
{
    std::string path = mount.mountPoint;
    if (path.empty() || path.back() != platform::kPathSeparator) path += platform::kPathSeparator;
    path += "TESTDATA.XXX";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(fs::u8path(path), ec))) return {};
    platform::CFile file;
    platform::CFileException error;
    if (file.Open(path, platform::CFile::modeRead | platform::CFile::typeBinary, &error)) return {};
    if (error.m_errno == 0 && error.m_reason.find("in use") != std::string::npos)
        return "A capacity test is running on " + mount.mountPoint + " (" + path +
               " is held open). Nothing was written.";
    return {};
}

// Opens the disk exclusively. A FUSE filesystem's daemon lets the device go a moment after
// its unmount: a busy disk is tried again for a few seconds when something was unmounted.
bool OpenDisk(platform::CBlockDevice& device, const std::string& node, bool unmounted,
              std::string* error)
{
    for (int attempt = 0;; ++attempt) {
        if (device.Open(node, error)) return true;
        if (!unmounted || attempt >= 20 || error->find("in use") == std::string::npos) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace

std::string DiskRefusal(const platform::DiskInfo& disk, const std::string& who)
{
    if (!disk.systemUse.empty()) {
        return disk.device + " holds " + disk.systemUse + ": " + who +
               " never writes to the disk of the running system. Nothing was written.";
    }
    for (const platform::DiskMount& mount : disk.mounts) {
        const std::string held = HeldBy(mount);
        if (!held.empty()) return held;
    }
    return {};
}

namespace {

// Refuses, into `session`, the disk of the running system and a drive another run holds.
bool RefuseDisk(const platform::DiskInfo& disk, CProbeSession& session)
{
    session.message = DiskRefusal(disk, "the probe");
    if (session.message.empty()) return false;
    session.status = CProbeSession::Status::Refused;
    return true;
}

// Puts back what the journal of an earlier probe that was cut off saved, and removes the
// journal once the disk reads back as saved. Empty when done, else why not (the journal kept).
std::string RestoreEarlierJournal(const std::string& journalPath, const platform::DiskInfo& disk,
                                  platform::CBlockDevice& device, CProbeSession& session)
{
    CJournal journal;
    std::string problem;
    if (!ReadJournal(journalPath, &journal, &problem)) {
        return problem + " It is kept; nothing was written.";
    }
    if (!(problem = JournalMismatch(journal, disk, device)).empty()) {
        return problem + " Nothing was written.";
    }
    const CRestoreResult restored = RestoreJournal(journal, device);
    session.earlierJournal = true;
    session.earlierRecords = restored.recordsWritten;
    session.earlierBlocks = JournalBlocks(journal);
    if (!restored.Verified()) {
        problem = !restored.error.empty()
                      ? restored.error
                      : GroupThousands(restored.blocksDifferent) + " of the " +
                            GroupThousands(restored.blocksChecked) +
                            " blocks put back read back other than saved.";
        return problem + " The journal " + journalPath + " is kept.";
    }
    if (journal.damaged) {
        return "The journal " + journalPath + " is damaged past its first " +
               GroupThousands(journal.records.size()) +
               " records: those were put back, the rest cannot be. It is kept.";
    }
    std::error_code ec;
    fs::remove(fs::u8path(journalPath), ec);
    return {};
}

}  // namespace

CProbeSession RunProbeSession(const std::string& drive, bool restoreOnly, CProbeJob job,
                              IProbeObserver* observer, const std::atomic<bool>& stop)
{
    CProbeSession session;
    platform::DiskInfo disk;
    std::string error;
    if (!platform::FindDisk(drive, &disk, &error)) {
        session.status = CProbeSession::Status::Error;
        session.message = error;
        return session;
    }
    session.device = disk.device;
    if (RefuseDisk(disk, session)) {
        return session;
    }
    job.identity = disk.identity;
    if (job.journalPath.empty()) job.journalPath = ProbeJournalPath(disk.identity);
    std::error_code ec;
    const bool journalThere =
        !job.journalPath.empty() && fs::exists(fs::symlink_status(fs::u8path(job.journalPath), ec));
    if (journalThere) {
        // Another probe of this drive writes its journal now: its lock says so.
        platform::CFile file;
        platform::CFileException openError;
        if (!file.OpenPlain(job.journalPath,
                            platform::CFile::modeRead | platform::CFile::typeBinary, 0,
                            &openError) &&
            openError.m_reason.find("in use") != std::string::npos) {
            session.status = CProbeSession::Status::Refused;
            session.message = "Another probe of " + disk.device +
                              " is running (its journal is in use). Nothing was written.";
            return session;
        }
    }
    if (restoreOnly && !journalThere) {
        session.status = CProbeSession::Status::Done;
        session.message = "No journal of a probe of " + disk.device + ": nothing to put back.";
        return session;
    }

    // Unmounted in reverse order (a filesystem mounted inside another goes first), mounted
    // back in table order.
    std::vector<platform::DiskMount> unmounted;
    for (auto it = disk.mounts.rbegin(); it != disk.mounts.rend(); ++it) {
        const std::string problem = platform::UnmountDisk(*it);
        if (!problem.empty()) {
            error = problem + " Nothing was written.";
            break;
        }
        unmounted.insert(unmounted.begin(), *it);
    }
    const auto mountBack = [&] {
        for (const platform::DiskMount& mount : unmounted) {
            const std::string problem = platform::MountDiskBack(mount);
            if (!problem.empty()) session.notes.push_back(problem);
        }
    };
    platform::CBlockDevice device;
    if (!error.empty() || !OpenDisk(device, disk.device, !unmounted.empty(), &error)) {
        mountBack();
        session.status = error.find("in use") != std::string::npos ? CProbeSession::Status::Refused
                                                                   : CProbeSession::Status::Error;
        session.message = error;
        return session;
    }

    if (journalThere) {
        const std::string problem = RestoreEarlierJournal(job.journalPath, disk, device, session);
        if (!problem.empty()) {
            device.Close();
            mountBack();
            session.status = CProbeSession::Status::Error;
            session.message = problem;
            return session;
        }
        if (restoreOnly) {
            device.Close();
            mountBack();
            session.status = CProbeSession::Status::Done;
            session.message = "Put back the " + GroupThousands(session.earlierBlocks) +
                              " blocks an earlier probe of " + disk.device +
                              " had changed; the disk reads back as before that probe.";
            return session;
        }
    }

    session.outcome = RunProbe(job, device, observer, stop);
    session.probed = true;
    device.Close();
    mountBack();
    session.status = CProbeSession::Status::Done;
    return session;
}

std::vector<std::string> ProbeSessionLines(const CProbeSession& session)
{
    std::vector<std::string> text;
    // Only a probe that ran says so on a line of its own: a restore says it in its message,
    // and a journal that could not be put back is the session's error.
    if (session.earlierJournal && session.probed)
        text.push_back("A probe of this drive was cut off: " +
                       GroupThousands(session.earlierBlocks) + " saved blocks put back first.");
    if (!session.message.empty()) text.push_back(session.message);
    if (session.probed) {
        for (const std::string& line : ProbeVerdictLines(session.outcome)) text.push_back(line);
    }
    for (const std::string& note : session.notes) text.push_back(note);
    return text;
}

std::vector<CLeftJournal> FindLeftJournals()
{
    std::vector<CLeftJournal> left;
    // The folder ProbeJournalPath names the journals in; an identity gives a path inside it.
    const std::string any = ProbeJournalPath("");
    if (any.empty()) return left;
    const fs::path folder = fs::u8path(any).parent_path();
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder, ec))) return left;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code typeError;
        if (!fs::is_regular_file(entry.symlink_status(typeError))) continue;
        const auto name = entry.path().u8string();
        const std::string path(name.begin(), name.end());
        CJournal journal;
        std::string problem;
        // A journal another probe writes now is in use: ReadJournal cannot open it.
        if (!ReadJournal(path, &journal, &problem)) continue;
        if (ProbeJournalPath(journal.header.identity) != path) continue;
        platform::DiskInfo disk;
        std::string drive;
        if (!platform::FindDiskByIdentity(journal.header.identity, &disk, &drive) ||
            disk.size != journal.header.deviceSize)
            continue;
        left.push_back({path, drive, JournalBlocks(journal)});
    }
    std::sort(left.begin(), left.end(),
              [](const CLeftJournal& a, const CLeftJournal& b) { return a.device < b.device; });
    return left;
}
