#ifndef ECHO_TESTS_PROC_H
#define ECHO_TESTS_PROC_H

// What the kernel shows of the test's processes and sockets in /proc: the readers every test
// shares.

#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/types.h>

#include "peer.h"

// The path of the process's entry in /proc, such as "status" or "fd/1".
std::string proc_file(pid_t pid, const char* name);

// The kernel's view of a UDP socket in table (this network namespace's /proc file unless
// another is given), found by the local address and port it is bound to: the room its queued
// datagrams take (their buffers, more than their payloads), and the datagrams it dropped for
// want of room.
struct socket_queue {
    long waiting = 0;
    long drops = 0;
    unsigned long inode = 0; // the socket's, as /proc/PID/fd names it: "socket:[inode]"
};
std::optional<socket_queue> queue_of(int port, const std::string& table = "/proc/net/udp",
                                     in_addr_t bound = htonl(INADDR_ANY));

// Whether the process holds the UDP socket bound to the port on every local address: its own
// bind, not another program's, took the port.
bool holds_port(pid_t pid, int port);

// Until the socket's owner has read everything sent to it so far; false if it has not within
// the limit, or if the socket is gone (its owner has ended).
bool drained(int port, const std::string& table = "/proc/net/udp");

// What the process's descriptor fd is open on, as the kernel names it ("socket:[...]" for a
// socket), or nothing when it is closed.
std::optional<std::string> open_on(pid_t pid, int fd);

// The state letter of /proc/PID/stat: R running, S sleeping, T stopped, Z ended, ...
char state_of(pid_t pid);

// The process's first socket, taken into this one: the same socket, sharing its queue. On -1,
// errno says why (ENOENT: it has none).
int take_socket_of(pid_t pid);

// Resident anonymous memory: what a leak or a growing buffer would add to.
long rss_anon_kb(pid_t pid);

// The kernel's view of a process's signals: those ignored and those blocked, as hex masks.
std::string signal_masks(const std::string& status);

// A counter of the "Icmp:" lines of /proc/net/snmp, such as InDestUnreachs, or -1.
long icmp_counter(const std::string& name);

// Whether the server is blocked in a write to its log, a pipe it has filled: /proc/PID/syscall
// names the call and its descriptor while the process sleeps in it ("running" otherwise), and
// its wchan is the pipe's write, whose one sleep is the wait for room. The bytes held cannot show
// it: a write that does not fit the last page's rest starts a new page, and the server writes
// single lines when it goes idle and whole buffers when busy, so a full pipe can hold much less
// than it can. Only where wchan is hidden ("0") do they stand in: at least half of it.
bool blocked_on_full_log(const running_server& server);

// What blocked_on_full_log looks at, for a failure's message.
std::string log_write_state(const running_server& server);

// Whether the signal waits to be taken by the process (SigPnd or ShdPnd of /proc/PID/status).
bool is_pending(pid_t pid, int signal);

// Whether the process sleeps in a poll (/proc/PID/syscall), as the server's log does while it
// waits for room in a non-blocking output.
bool sleeps_in_poll(pid_t pid);

// Whether the process sleeps in a read of its descriptor fd (/proc/PID/syscall), as a program
// that waits for its input does: what it wrote before that is all it writes before the input.
bool sleeps_reading(pid_t pid, int fd);

// The context switches the process has made of its own accord (/proc/PID/status): each sleep,
// and so each wake-up, is one; -1 once it has ended.
long voluntary_switches(pid_t pid);

// The number of the system call the process sleeps in (/proc/PID/syscall), such as SYS_recvmmsg;
// nothing while it runs, or once it has ended.
std::optional<long> sleeping_in(pid_t pid);

// The timeout of the poll (poll, or ppoll with its pause) the process sleeps in, as it asked for
// it, read from its arguments and its memory; nanoseconds::max() for none; nothing when it sleeps
// in no poll, or left it while its memory was read.
std::optional<std::chrono::nanoseconds> poll_timeout(pid_t pid);

// Whether the process sleeps in a receive of datagrams (recvmmsg), as the idle server does.
bool sleeps_receiving(pid_t pid);

// The file status flags (O_NONBLOCK, O_APPEND, ...) of the process's descriptor fd, from
// /proc/PID/fdinfo; -1 when it cannot be read.
long status_flags_of(pid_t pid, int fd);

// The CPU time the process has used, user and system, in clock ticks; -1 once it has ended.
long cpu_ticks(pid_t pid);

#endif
