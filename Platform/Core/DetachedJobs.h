#pragma once
// Work that runs on a thread of its own, detached from whoever started it
// (an encoder's teardown that may block on the library), which the process
// still lets finish before it exits.
#include <chrono>
#include <functional>

namespace Platform::DetachedJobs {

// Runs work on a new detached thread.
void run(std::function<void()> work);

// Runs work that waits on a call which already overran its limit (an encoder
// session given up as stalled): nobody waits for it, not the exit either, so a
// call that never returns cannot hold up a stop.
void runAbandoned(std::function<void()> work);

// Waits until no abandoned job runs, for at most timeout; true when none runs.
// For a test's end, where a "stalled" call is only slow under a virtual clock.
bool waitForAbandoned(std::chrono::milliseconds timeout);

// Ends the process with status at once, without exit handlers, while an
// abandoned job still runs: its thread may be inside a library whose state
// those handlers free (a crash at exit otherwise). Returns when none runs.
void endNowIfAbandonedRunning(int status);

// Waits until no job runs, for at most timeout; true when none runs. Entry
// points call it before returning from main: once exit handlers start, static
// objects and library state go while a job may still use them.
bool waitForAll(std::chrono::milliseconds timeout);

// Jobs running now.
int running();

} // namespace Platform::DetachedJobs
