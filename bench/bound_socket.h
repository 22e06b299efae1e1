// The yardsticks' start: the command line (one port), a UDP socket bound to that port on every
// local IPv4 address, with IP_PKTINFO set first when asked, and one line that announces the bind,
// so a script can wait for it. The same for every loop, so they differ only in their loops.
#ifndef ECHO_BENCH_BOUND_SOCKET_H
#define ECHO_BENCH_BOUND_SOCKET_H

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

// Ends the program with status 2 on a wrong command line and 1 when the port cannot be bound.
inline int open_bound_socket(int argc, char** argv, const char* name, bool pktinfo)
{
    if (argc != 2) {
        (void)fprintf(stderr, "usage: %s <port>\n", name);
        exit(2);
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    sockaddr_in self;
    memset(&self, 0, sizeof self);
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    self.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    if (fd == -1 || (pktinfo && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) ||
        bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        (void)fprintf(stderr, "%s: cannot bind port %s\n", name, argv[1]);
        exit(1);
    }
    (void)printf("%s: bound to %s\n", name, argv[1]);
    (void)fflush(stdout);
    return fd;
}

#endif
