// nonblocking_start [--full] PROGRAM [ARGUMENT...]: starts the program with its standard output
// non-blocking, as some supervisors hand it over; with --full, that output is a pipe filled to
// the brim first, so that the program's first write to it fails with EAGAIN until its reader
// reads. The flag is the open pipe's, so it survives exec.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whole pages while they fit, then single bytes: a pipe may still take a short write after a
// longer one is refused, and only a byte refused shows that it has no room at all.
bool fill(int fd)
{
    static char filler[4096];
    memset(filler, '.', sizeof filler);
    // Far beyond what any pipe holds: standard output that never fills is not a pipe of ours.
    constexpr long most = 64L << 20;
    long written = 0;
    for (const std::size_t chunk : {sizeof filler, std::size_t{1}}) {
        for (;;) {
            const ssize_t done = write(fd, filler, chunk);
            if (done == -1 && errno == EAGAIN)
                break;
            if (done <= 0 || (written += done) > most)
                return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const bool full = argc > 1 && strcmp(argv[1], "--full") == 0;
    const int first = full ? 2 : 1;
    if (argc <= first) {
        fprintf(stderr, "usage: nonblocking_start [--full] PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const int flags = fcntl(1, F_GETFL);
    if (flags == -1 || fcntl(1, F_SETFL, flags | O_NONBLOCK) == -1) {
        perror("nonblocking_start: fcntl");
        return 2;
    }
    struct stat output;
    if (full && (fstat(1, &output) != 0 || !S_ISFIFO(output.st_mode) || !fill(1))) {
        fprintf(stderr, "nonblocking_start: standard output is not a pipe that fills\n");
        return 2;
    }
    execv(argv[first], argv + first);
    perror("nonblocking_start: execv");
    return 127;
}
