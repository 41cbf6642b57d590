#pragma once

namespace Platform {

// The calling thread's share of the processor as its queue's quality of
// service asks (user-interactive: ahead of the default work of this and other
// programs). On Linux a lower nice value; never a higher one than the thread
// already has. False when the system refuses it (no permission to raise a
// thread's priority: RLIMIT_NICE, CAP_SYS_NICE); the first refusal in the
// process is logged, and the thread stays as it was.
bool runAsUserInteractive();

// The same for the calling thread alone: threads it starts afterwards begin at
// the default nice value (Linux's reset on fork), not at its own. For a thread
// such as the main one, which starts most of the program's other threads.
// False, with the thread left as it was, when either step is refused or the
// thread runs under a positive nice value (its children would start above it).
bool runAloneAsUserInteractive();

// The nice value user-interactive work runs at.
inline constexpr int userInteractiveNice = -10;

} // namespace Platform
