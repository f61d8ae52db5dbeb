// The operating system's ids of users, groups and processes (uid_t, gid_t,
// pid_t) and file modes (mode_t), for headers outside platform/ that hold
// them without calling the system.
#pragma once

#include <sys/types.h>
