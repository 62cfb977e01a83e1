#pragma once

#include <sys/types.h>

namespace sonvik::test {

// Whether the thread `tid` of this process is asleep, waiting for something.
bool thread_asleep(pid_t tid);

// fork(), once every other thread of the process is asleep, for a child that runs code rather
// than exec at once. The sanitizers' allocator, unlike the C library's, is not locked around a
// fork: a thread that was allocating, or ending, as the process forked leaves the child a lock
// that nobody will release, and the child's next allocation waits for good. Forks anyway once
// the wait limit has passed.
pid_t fork_when_others_sleep();

}  // namespace sonvik::test
