// The yardstick for a server that logs every datagram: the bare loop plus the line
// "Received: '<text>' | Sender IP: '<address>'" per datagram, with the least work that line can
// take: the text as received, put together with memcpy, the address written digit by digit, one
// fwrite into the default stdio buffer, flushed only when no datagram waits. For printable text
// without backslashes its line and the server's are the same bytes. Standalone on purpose: it
// shares no code with the server it measures.

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr char before_text[] = "Received: '";
constexpr char before_address[] = "' | Sender IP: '";
constexpr char after_address[] = "'\n";
constexpr std::size_t buffer_size = 256;
constexpr std::size_t line_size = sizeof before_text - 1 + buffer_size + sizeof before_address - 1 +
                                  sizeof "255.255.255.255" - 1 + sizeof after_address - 1;

char* put(char* out, const char* bytes, std::size_t length)
{
    memcpy(out, bytes, length);
    return out + length;
}

char* put_decimal(char* out, unsigned value)
{
    if (value >= 100) {
        *out++ = static_cast<char>('0' + value / 100);
        value %= 100;
        *out++ = static_cast<char>('0' + value / 10);
    } else if (value >= 10) {
        *out++ = static_cast<char>('0' + value / 10);
    }
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

char* put_dotted(char* out, in_addr address)
{
    const uint32_t host = ntohl(address.s_addr);
    out = put_decimal(out, host >> 24);
    *out++ = '.';
    out = put_decimal(out, (host >> 16) & 0xff);
    *out++ = '.';
    out = put_decimal(out, (host >> 8) & 0xff);
    *out++ = '.';
    return put_decimal(out, host & 0xff);
}

ssize_t receive(int fd, char* buffer, sockaddr_in& sender, socklen_t& sender_len, int flags)
{
    sender_len = sizeof sender;
    return recvfrom(fd, buffer, buffer_size, flags, reinterpret_cast<sockaddr*>(&sender),
                    &sender_len);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        (void)fprintf(stderr, "usage: log_echo <port>\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self;
    memset(&self, 0, sizeof self);
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    self.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        (void)fprintf(stderr, "log_echo: cannot bind port %s\n", argv[1]);
        return 1;
    }
    (void)printf("log_echo: bound to %s\n", argv[1]);
    (void)fflush(stdout);
    char buffer[buffer_size];
    for (;;) {
        sockaddr_in sender;
        socklen_t sender_len;
        // The server's pattern: a flush only when no datagram waits, so a burst batches writes.
        ssize_t received = receive(fd, buffer, sender, sender_len, MSG_DONTWAIT);
        if (received == -1) {
            (void)fflush(stdout);
            received = receive(fd, buffer, sender, sender_len, 0);
            if (received == -1)
                continue;
        }
        const std::size_t length = strnlen(buffer, static_cast<std::size_t>(received));
        char line[line_size];
        char* at = put(line, before_text, sizeof before_text - 1);
        at = put(at, buffer, length);
        at = put(at, before_address, sizeof before_address - 1);
        at = put_dotted(at, sender.sin_addr);
        at = put(at, after_address, sizeof after_address - 1);
        (void)fwrite(line, 1, static_cast<std::size_t>(at - line), stdout);
        (void)sendto(fd, buffer, length, 0, reinterpret_cast<sockaddr*>(&sender), sender_len);
    }
}
