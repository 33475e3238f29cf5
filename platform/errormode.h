// How the system answers the program's questions about drives without a medium.
#pragma once

namespace platform {

// Run once at start, before any thread is made: a query or an open on a drive without a
// medium (a card reader without a card) then fails with an error code instead of the system's
// "There is no disk in the drive" box, in every thread, the workers' too. Windows: the
// process's error mode gains SEM_FAILCRITICALERRORS and SEM_NOOPENFILEERRORBOX.
void QuietMissingMediaErrors();

}  // namespace platform
