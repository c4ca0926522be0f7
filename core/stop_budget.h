#pragma once

// How the 3 s a stop may take are spent, in one place: the core's thread is
// waited for, then the queued attention mails get their grace, and the
// process ends at the deadline whatever is still running.
inline constexpr int STOP_TOTAL_MS = 3000;
// From the signal until the process ends regardless.
inline constexpr int STOP_EXIT_MS = 2800;
// Of that, how long the core's thread is waited for (the call in flight is abandoned at once).
inline constexpr int STOP_CORE_WAIT_MS = 2300;
// What queued attention mails get once the core's thread has ended.
inline constexpr int STOP_MAIL_GRACE_MS = 400;
// A normal close (the window) gives the mails longer: nobody holds a deadline.
inline constexpr int CLOSE_MAIL_GRACE_MS = 2000;

static_assert(STOP_CORE_WAIT_MS + STOP_MAIL_GRACE_MS < STOP_EXIT_MS,
    "the core and the mails must be done before the exit deadline");
static_assert(STOP_EXIT_MS < STOP_TOTAL_MS, "the process ends within the stop's 3 s");
