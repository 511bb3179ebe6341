// The pipe a test's child process (fork) reports its progress on, one byte per milestone
// (POSIX only: the suites that fork are skipped on Windows).
#pragma once

#if !defined(_WIN32)
#include <poll.h>
#include <unistd.h>

namespace CorvaneTest {

// Waits up to `ms` for one byte on the pipe; the byte, or 0 when none came.
inline char WaitForByte(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return 0;
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
}

}  // namespace CorvaneTest
#endif
