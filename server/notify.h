#ifndef ECHO_SERVER_NOTIFY_H
#define ECHO_SERVER_NOTIFY_H

#include <cstdint>

// Tells the service manager that started the server that it is bound and answering: "READY=1",
// one datagram to the AF_UNIX socket that NOTIFY_SOCKET names (a path, or an abstract name
// written with a leading '@'). Without the variable it does nothing; a name that is malformed or
// cannot be sent to is ignored, so a server started by hand runs the same whatever it inherited.

// How long a notice waits for room in a queue that is full: a manager busy with other services
// empties it within moments, and a manager that never does must not be waited on for long.
constexpr std::int64_t notice_patience_ns = 5'000'000'000;

struct ready_notice {
    int fd = -1;              // the socket, connected to the manager's, while the notice waits
    std::int64_t deadline_ns; // when it is given up (CLOCK_MONOTONIC)
};

// Sends READY=1 without waiting. When the manager's queue is full, the notice waits (its fd is
// then not -1) until notice_patience_ns have passed; any other failure drops it.
void notify_ready(ready_notice& notice);

// Sends a waiting notice if there is room now, or drops it once its deadline has passed.
void retry_notice(ready_notice& notice);

// The milliseconds a wait may take before the notice's deadline, rounded up; at least 1.
int notice_wait_ms(const ready_notice& notice);

#endif
