#include "notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

void notify_ready()
{
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = strlen(name);
    // Only an absolute path or an abstract name, as the manager gives: a relative path would
    // depend on the folder the server was started in. A path keeps its terminating zero byte in
    // sun_path; an abstract name is counted by its length and holds no terminator.
    const bool abstract = name[0] == '@';
    if ((name[0] != '/' && !abstract) || length < 2 ||
        length > sizeof address.sun_path - (abstract ? 0 : 1))
        return;
    memcpy(address.sun_path, name, length);
    if (abstract)
        address.sun_path[0] = '\0';
    const auto address_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));
    const int notifier = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notifier == -1)
        return;
    // Never waits: a socket whose queue is full must not keep a server from serving. Under the
    // manager such a loss shows as a start that times out and fails.
    constexpr char ready[] = "READY=1";
    (void)sendto(notifier, ready, sizeof ready - 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), address_length);
    (void)close(notifier);
}
