#include "proc.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

std::optional<socket_queue> queue_of(int port, const std::string& table, in_addr_t bound)
{
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line); // the heading
    // The address as the kernel prints it: the four bytes of the network-order value in hex.
    char wanted[16];
    snprintf(wanted, sizeof wanted, "%08X:%04X", static_cast<unsigned>(bound),
             static_cast<unsigned>(port));
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode,
            refs, pointer;
        long drops = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode >> refs >> pointer >> drops) ||
            local != wanted)
            continue;
        return socket_queue{std::stol(queues.substr(queues.find(':') + 1), nullptr, 16), drops,
                            std::stoul(inode)};
    }
    return std::nullopt;
}

bool holds_port(pid_t pid, int port)
{
    const auto queue = queue_of(port);
    if (!queue)
        return false;
    const std::string wanted = "socket:[" + std::to_string(queue->inode) + "]";
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable).string() == wanted)
            return true;
    }
    return false;
}

bool drained(int port, const std::string& table)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto queue = queue_of(port, table);
        if (!queue)
            return false;
        if (queue->waiting == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// What the process's descriptor fd is open on, as the kernel names it ("socket:[...]" for a
// socket), or nothing when it is closed.
std::optional<std::string> open_on(pid_t pid, int fd)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length == -1)
        return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
}

// The state letter of /proc/PID/stat: R running, S sleeping, T stopped, Z ended, ...
char state_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto after_name = line.rfind(')');
    return after_name == std::string::npos || after_name + 2 >= line.size() ? '?'
                                                                            : line[after_name + 2];
}

// The process's first socket, taken into this one: the same socket, sharing its queue. On -1,
// errno says why (ENOENT: it has none).
int take_socket_of(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code failed;
        const auto target = std::filesystem::read_symlink(entry.path(), failed);
        if (failed || target.string().rfind("socket:", 0) != 0)
            continue;
        const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (process == -1)
            return -1;
        const int taken = static_cast<int>(
            syscall(SYS_pidfd_getfd, process, std::stoi(entry.path().filename().string()), 0));
        const int error = errno;
        close(process);
        errno = error;
        return taken;
    }
    errno = ENOENT;
    return -1;
}

// Resident anonymous memory: what a leak or a growing buffer would add to.
long rss_anon_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    long kb = -1;
    while (status >> name)
        if (name == "RssAnon:" && status >> kb)
            return kb;
    return -1;
}

// The kernel's view of a process's signals: those ignored and those blocked, as hex masks.
std::string signal_masks(const std::string& status)
{
    std::istringstream lines(status);
    std::string line, masks;
    while (std::getline(lines, line))
        if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0)
            masks += line + "\n";
    return masks;
}

// A counter of the "Icmp:" lines of /proc/net/snmp, such as InDestUnreachs, or -1.
long icmp_counter(const std::string& name)
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Icmp: ", 0) != 0)
            continue;
        std::istringstream heading(names), figures(values);
        std::string label, figure;
        while (heading >> label && figures >> figure)
            if (label == name)
                return std::stol(figure);
    }
    return -1;
}

std::string proc_file(pid_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// Whether the server is blocked in a write to its log, a pipe it has filled: /proc/PID/syscall
// names the call and its descriptor while the process sleeps in it ("running" otherwise), and
// its wchan is the pipe's write, whose one sleep is the wait for room. The bytes held cannot show
// it: a write that does not fit the last page's rest starts a new page, and the server writes
// single lines when it goes idle and whole buffers when busy, so a full pipe can hold much less
// than it can. Only where wchan is hidden ("0") do they stand in: at least half of it.
bool blocked_on_full_log(const running_server& server)
{
    std::ifstream call(proc_file(server.process.pid, "syscall"));
    std::string number, descriptor;
    if (!(call >> number >> descriptor) || descriptor != "0x1" ||
        (number != std::to_string(SYS_write) && number != std::to_string(SYS_writev)))
        return false;
    std::ifstream wchan(proc_file(server.process.pid, "wchan"));
    std::string waits_in;
    if (wchan >> waits_in && waits_in != "0")
        return waits_in.find("pipe_write") != std::string::npos;
    const int capacity = fcntl(server.process.out, F_GETPIPE_SZ);
    int held = 0;
    return capacity > 0 && ioctl(server.process.out, FIONREAD, &held) == 0 && held >= capacity / 2;
}

// What blocked_on_full_log looks at, for a failure's message.
std::string log_write_state(const running_server& server)
{
    std::ifstream call(proc_file(server.process.pid, "syscall"));
    std::ifstream wchan(proc_file(server.process.pid, "wchan"));
    std::string call_line, wchan_line;
    std::getline(call, call_line);
    std::getline(wchan, wchan_line);
    int held = -1;
    (void)ioctl(server.process.out, FIONREAD, &held);
    return "syscall " + call_line + ", wchan " + wchan_line + ", log pipe holding " +
           std::to_string(held) + " of " + std::to_string(fcntl(server.process.out, F_GETPIPE_SZ));
}

// Whether the signal waits to be taken by the process (SigPnd or ShdPnd of /proc/PID/status).
bool is_pending(pid_t pid, int signal)
{
    std::ifstream status(proc_file(pid, "status"));
    bool pending = false;
    for (std::string word, mask; status >> word;)
        if ((word == "SigPnd:" || word == "ShdPnd:") && status >> mask)
            pending = pending || ((std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1) != 0;
    return pending;
}

bool sleeps_in_poll(pid_t pid)
{
    std::ifstream call(proc_file(pid, "syscall"));
    std::string number;
    if (!(call >> number))
        return false;
#ifdef SYS_poll
    if (number == std::to_string(SYS_poll))
        return true;
#endif
    return number == std::to_string(SYS_ppoll);
}

bool sleeps_reading(pid_t pid, int fd)
{
    std::ifstream call(proc_file(pid, "syscall"));
    std::string number;
    std::string first;
    if (!(call >> number >> first))
        return false;
    char descriptor[16];
    (void)snprintf(descriptor, sizeof descriptor, "0x%x", static_cast<unsigned>(fd));
    return number == std::to_string(SYS_read) && first == descriptor;
}

long voluntary_switches(pid_t pid)
{
    std::ifstream status(proc_file(pid, "status"));
    for (std::string word; status >> word;)
        if (word == "voluntary_ctxt_switches:" && status >> word)
            return std::stol(word);
    return -1;
}

namespace {

// The call's number and its first three arguments, while the process sleeps in one.
struct call_in_progress {
    long number = -1;
    unsigned long args[3] = {};
};

std::optional<call_in_progress> call_of(pid_t pid)
{
    std::ifstream line(proc_file(pid, "syscall"));
    std::string number;
    call_in_progress call;
    // "running", or -1 for a process stopped outside any call, or the number and arguments.
    if (!(line >> number) || number == "running" || number == "-1")
        return std::nullopt;
    call.number = std::stol(number);
    for (auto& arg : call.args) {
        std::string hex;
        if (!(line >> hex))
            return std::nullopt;
        arg = std::stoul(hex, nullptr, 16);
    }
    return call;
}

} // namespace

std::optional<long> sleeping_in(pid_t pid)
{
    const auto call = call_of(pid);
    if (!call)
        return std::nullopt;
    return call->number;
}

bool sleeps_receiving(pid_t pid)
{
    const auto call = sleeping_in(pid);
#ifdef SYS_recvmmsg_time64
    if (call == SYS_recvmmsg_time64)
        return true;
#endif
    return call == SYS_recvmmsg;
}

std::optional<std::chrono::nanoseconds> poll_timeout(pid_t pid)
{
    const auto call = call_of(pid);
    if (!call)
        return std::nullopt;
#ifdef SYS_poll
    if (call->number == SYS_poll) {
        const int ms = static_cast<int>(call->args[2]);
        if (ms < 0)
            return std::chrono::nanoseconds::max();
        return std::chrono::milliseconds(ms);
    }
#endif
    if (call->number != SYS_ppoll)
        return std::nullopt;
    if (call->args[2] == 0)
        return std::chrono::nanoseconds::max();
    timespec asked{};
    iovec local{&asked, sizeof asked};
    iovec remote{reinterpret_cast<void*>(call->args[2]), sizeof asked};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof asked))
        return std::nullopt;
    // Read while it still sleeps in that call: once it has left, the memory may hold anything.
    const auto after = call_of(pid);
    if (!after || after->number != call->number || after->args[2] != call->args[2])
        return std::nullopt;
    return std::chrono::seconds(asked.tv_sec) + std::chrono::nanoseconds(asked.tv_nsec);
}

long status_flags_of(pid_t pid, int fd)
{
    std::ifstream info(proc_file(pid, ("fdinfo/" + std::to_string(fd)).c_str()));
    for (std::string word; info >> word;)
        if (word == "flags:" && info >> word)
            return std::stol(word, nullptr, 8);
    return -1;
}

long cpu_ticks(pid_t pid)
{
    std::ifstream stat(proc_file(pid, "stat"));
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return -1;
    // After the name: the state, fields 4 to 13, then utime and stime.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state, field;
    fields >> state;
    for (int i = 4; i <= 13; ++i)
        fields >> field;
    long user = 0, system = 0;
    if (!(fields >> user >> system) || state == "Z")
        return -1;
    return user + system;
}
