// start_under nonblocking-output PROGRAM [ARGUMENT...]
// start_under failing-receive ERRNO PROGRAM [ARGUMENT...]
// Starts the program as a parent or a sandbox may leave it: with its standard output's file
// description non-blocking (O_NONBLOCK, as some supervisors and runtimes hand over a pipe), or
// with every recvmmsg it makes failing with ERRNO (a number), by a seccomp filter. Ends with
// status 125 and the reason on standard error when that cannot be set up.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "seccomp_arch.h"

namespace {

constexpr int cannot_set_up = 125;

#ifdef __NR_recvmmsg_time64
constexpr std::size_t time64_rules = 1;
#else
constexpr std::size_t time64_rules = 0;
#endif

// Every recvmmsg fails with the error; every other call goes through.
int refuse_receives(int error)
{
    sock_filter rules[arch_rules + 4 + time64_rules] = {
#ifdef NATIVE_AUDIT_ARCH
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
#endif
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_recvmmsg, 1 + time64_rules, 0),
#ifdef __NR_recvmmsg_time64
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_recvmmsg_time64, 1, 0),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return -1;
    return 0;
}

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
        if (refuse_receives(error) != 0)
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
