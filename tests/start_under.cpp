// start_under nonblocking-output PROGRAM [ARGUMENT...]
// start_under failing-receive ERRNO PROGRAM [ARGUMENT...]
// Starts the program as a parent or a sandbox may leave it: with its standard output's file
// description non-blocking (O_NONBLOCK, as some supervisors and runtimes hand over a pipe), or
// with every recvmmsg it makes failing with ERRNO (a number), by a seccomp filter. Ends with
// status 125 and the reason on standard error when that cannot be set up.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "seccomp_filter.h"

namespace {

constexpr int cannot_set_up = 125;

// Where the C library may receive through recvmmsg_time64 (32-bit systems), that fails too.
#ifdef __NR_recvmmsg_time64
constexpr unsigned time64_number = __NR_recvmmsg_time64;
#else
constexpr unsigned time64_number = __NR_recvmmsg;
#endif

int make_output_nonblocking()
{
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    return flags == -1 ? -1 : fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
}

[[noreturn]] void refuse(const char* what)
{
    fprintf(stderr, "start_under: %s: %s\n", what, strerror(errno));
    exit(cannot_set_up);
}

} // namespace

int main(int argc, char** argv)
{
    char** program = nullptr;
    if (argc >= 3 && strcmp(argv[1], "nonblocking-output") == 0) {
        if (make_output_nonblocking() != 0)
            refuse("fcntl");
        program = argv + 2;
    } else if (argc >= 4 && strcmp(argv[1], "failing-receive") == 0) {
        const int error = atoi(argv[2]);
        if (error <= 0 || error > static_cast<int>(SECCOMP_RET_DATA)) {
            fprintf(stderr, "start_under: %s is no error number\n", argv[2]);
            return 2;
        }
        const call_refusal failing_receives(__NR_recvmmsg, time64_number, error);
        if (!install(failing_receives))
            refuse("seccomp");
        program = argv + 3;
    } else {
        fprintf(stderr, "usage: start_under nonblocking-output PROGRAM [ARGUMENT...]\n"
                        "       start_under failing-receive ERRNO PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    execv(program[0], program);
    perror("start_under: execv");
    return 127;
}
