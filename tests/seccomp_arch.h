#ifndef ECHO_TESTS_SECCOMP_ARCH_H
#define ECHO_TESTS_SECCOMP_ARCH_H

#include <cstddef>
#include <linux/audit.h>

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

#endif
