// The yardstick for the server's speed: a blocking receive and a send on a 256-byte buffer, with
// no log. It answers what the server answers (the bytes before the first zero), so the load
// tool's checks hold for both and the two are measured under exactly the same load.

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        (void)fprintf(stderr, "usage: bare_echo <port>\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self;
    memset(&self, 0, sizeof self);
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    self.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        (void)fprintf(stderr, "bare_echo: cannot bind port %s\n", argv[1]);
        return 1;
    }
    // Announced once, before the loop, so a script can wait for the bind.
    (void)printf("bare_echo: bound to %s\n", argv[1]);
    (void)fflush(stdout);
    char buffer[256];
    for (;;) {
        sockaddr_in sender;
        socklen_t sender_len = sizeof sender;
        const ssize_t received = recvfrom(fd, buffer, sizeof buffer, 0,
                                          reinterpret_cast<sockaddr*>(&sender), &sender_len);
        if (received < 0)
            continue;
        (void)sendto(fd, buffer, strnlen(buffer, static_cast<std::size_t>(received)), 0,
                     reinterpret_cast<sockaddr*>(&sender), sender_len);
    }
}
