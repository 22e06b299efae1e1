#include "namespaces.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Made on first use: the programs enter their namespaces from a static initializer.
std::string& refusal_text()
{
    static std::string text;
    return text;
}
bool entered = false;

std::string failed(const std::string& what)
{
    return what + ": " + strerror(errno);
}

bool write_file(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// The user as root of a user namespace of its own, with a network namespace of its own too: a
// process may come back only to a network namespace its user namespace owns, and each test
// leaves for one of its own and comes back (own_network.cpp).
std::string enter_user_namespace()
{
    const uid_t user = geteuid();
    const gid_t group = getegid();
    if (unshare(CLONE_NEWUSER) != 0)
        return failed("unshare(CLONE_NEWUSER)");
    // Its own user and group only, as root; setgroups must be refused before a group is mapped.
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(user) + " 1\n"))
        return failed("/proc/self/uid_map");
    if (!write_file("/proc/self/setgroups", "deny\n"))
        return failed("/proc/self/setgroups");
    if (!write_file("/proc/self/gid_map", "0 " + std::to_string(group) + " 1\n"))
        return failed("/proc/self/gid_map");
    if (unshare(CLONE_NEWNET) != 0)
        return failed("unshare(CLONE_NEWNET)");
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    strcpy(loopback.ifr_name, "lo");
    const bool up = probe != -1 && ioctl(probe, SIOCGIFFLAGS, &loopback) == 0 &&
                    (loopback.ifr_flags |= IFF_UP, ioctl(probe, SIOCSIFFLAGS, &loopback) == 0);
    const std::string why = up ? "" : failed("loopback up");
    if (probe != -1)
        close(probe);
    return why;
}

std::string enter_mount_namespace()
{
    // Nothing mounted from here on reaches the machine's mount namespace.
    if (unshare(CLONE_NEWNS) != 0)
        return failed("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("mount --make-rprivate /");
    if (mount("udp-echo-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return failed("mount -t tmpfs /run");
    if (mkdir("/run/netns", 0755) != 0)
        return failed("mkdir /run/netns");
    return "";
}

} // namespace

std::string enter_namespaces_of_own()
{
    std::string& refusal = refusal_text();
    if (geteuid() != 0)
        refusal = enter_user_namespace();
    if (refusal.empty())
        refusal = enter_mount_namespace();
    entered = refusal.empty();
    return refusal;
}

bool own_namespaces_entered()
{
    return entered;
}

const std::string& own_namespaces_refusal()
{
    return refusal_text();
}

std::string network_namespace_path(const std::string& name)
{
    return "/run/netns/" + name;
}

void add_network_namespace(const std::string& name)
{
    const std::string path = network_namespace_path(name);
    const int file = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (file == -1)
        throw std::runtime_error(failed("create " + path));
    close(file);
    // A thread of its own leaves for the new namespace and ends there; the mount holds it.
    std::string why;
    std::thread maker([&] {
        if (unshare(CLONE_NEWNET) != 0)
            why = failed("unshare(CLONE_NEWNET)");
        else if (mount("/proc/thread-self/ns/net", path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            why = failed("mount --bind /proc/thread-self/ns/net " + path);
    });
    maker.join();
    if (!why.empty()) {
        (void)unlink(path.c_str());
        throw std::runtime_error(why);
    }
}

void remove_network_namespace(const std::string& name)
{
    const std::string path = network_namespace_path(name);
    if (umount2(path.c_str(), MNT_DETACH) != 0)
        throw std::runtime_error(failed("umount " + path));
    if (unlink(path.c_str()) != 0)
        throw std::runtime_error(failed("unlink " + path));
}
