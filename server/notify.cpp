#include "notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "budget.h"

namespace {

constexpr char ready[] = "READY=1";

void drop(ready_notice& notice)
{
    (void)close(notice.fd);
    notice.fd = -1;
}

// Sends the notice, or drops it on any failure but a full queue.
void send_notice(ready_notice& notice)
{
    if (send(notice.fd, ready, sizeof ready - 1, MSG_DONTWAIT | MSG_NOSIGNAL) != -1 ||
        (errno != EAGAIN && errno != EWOULDBLOCK))
        drop(notice);
}

} // namespace

void notify_ready(ready_notice& notice)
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
    notice.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notice.fd == -1)
        return;
    // Connected, the socket polls writable only when the manager's queue has room, so the loop
    // can wait for that beside its datagrams instead of trying again and again.
    if (connect(notice.fd, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
        drop(notice);
        return;
    }
    notice.deadline_ns = monotonic_ns() + notice_patience_ns;
    send_notice(notice);
}

void retry_notice(ready_notice& notice)
{
    send_notice(notice);
    if (notice.fd != -1 && monotonic_ns() >= notice.deadline_ns)
        drop(notice);
}

int notice_wait_ms(const ready_notice& notice)
{
    const std::int64_t left = notice.deadline_ns - monotonic_ns();
    return left <= 0 ? 1 : static_cast<int>((left + 999'999) / 1'000'000);
}
