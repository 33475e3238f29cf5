// The name a thread shows in the system's tools (top -H, ps -L, /proc/PID/task/TID/comm, a
// debugger's thread list), so one can see which of the program's threads takes the time.
#pragma once

namespace platform {

// Names the calling thread. Linux keeps at most 15 bytes of a thread's name: a longer name is
// cut to its first 15 bytes, not refused. Names are ASCII. Windows 10 (1607) and later keep
// the name as the thread's description; an older Windows has nowhere to keep it and the call
// does nothing. Naming is a help for looking on, never needed: a failure is ignored.
void NameThisThread(const char* name);

}  // namespace platform
