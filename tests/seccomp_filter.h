#ifndef ECHO_TESTS_SECCOMP_FILTER_H
#define ECHO_TESTS_SECCOMP_FILTER_H

#include <cstddef>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

// A seccomp filter sees system call numbers as the calling architecture numbers them. The
// programs under test are built for this one, so where it is known a call of another (x86-64's
// 32-bit entry, say) is let through; elsewhere every call is read by this one's numbers, which at
// worst bans an unrelated call of another architecture.
#if defined(__x86_64__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_X86_64 // x32 too: its numbers carry a bit of their own
#elif defined(__aarch64__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__arm__) && defined(__ARMEL__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__riscv) && __riscv_xlen == 64
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_RISCV64
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__s390x__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_S390X
#endif

// The rules that let another architecture's calls through, at the head of a filter.
#ifdef NATIVE_AUDIT_ARCH
constexpr std::size_t arch_rules = 3;
#else
constexpr std::size_t arch_rules = 0;
#endif

// A filter that lets every system call through but one, which fails with error. A call the C
// library may also make through another entry (socket through socketcall on i386) is given with
// that entry's number as other; where there is none, other is the call itself.
struct call_refusal {
    call_refusal(unsigned call, unsigned other, int error)
        : rules{
#ifdef NATIVE_AUDIT_ARCH
              BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
              BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 1, 0),
              BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
#endif
              BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
              BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 2, 0),
              BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, other, 1, 0),
              BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
              BPF_STMT(BPF_RET | BPF_K,
                       SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
          }
    {
    }
    call_refusal(const call_refusal&) = delete;
    call_refusal& operator=(const call_refusal&) = delete;

    sock_filter rules[arch_rules + 5];
    sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
};

// Installs the filter on the calling thread, for good, and on what it execs; false if the kernel
// refuses it. Makes only system calls, so a child may call it between fork and exec.
inline bool install(const call_refusal& filter)
{
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter.program) == 0;
}

#endif
