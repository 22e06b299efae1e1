#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using clock_type = std::chrono::steady_clock;

void make_pipe(int ends[2])
{
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
}

int remaining_ms(clock_type::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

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

#ifdef NATIVE_AUDIT_ARCH
constexpr std::size_t arch_rules = 3;
#else
constexpr std::size_t arch_rules = 0;
#endif
// Where the C library may make a socket through socketcall (i386, s390x), that is banned too; where
// it may receive through recvmmsg_time64 (32-bit systems), that fails too.
#ifdef __NR_socketcall
constexpr unsigned socket_entry = __NR_socketcall;
#else
constexpr unsigned socket_entry = __NR_socket;
#endif
#ifdef __NR_recvmmsg_time64
constexpr unsigned receive_entry = __NR_recvmmsg_time64;
#else
constexpr unsigned receive_entry = __NR_recvmmsg;
#endif

// The filter's answer to a call that fails with error.
constexpr unsigned failure_with(int error)
{
    return SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
}

// Lets every system call through but one, which gets the action (a failure, or a stop until the
// filter's listener answers). other is another entry the C library may make that call through,
// or the call itself where there is none.
struct call_refusal {
    call_refusal(unsigned call, unsigned other, unsigned action)
        : rules{
#ifdef NATIVE_AUDIT_ARCH
              BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
              BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 1, 0),
              BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
#endif
              BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
              BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 2, 0),
              BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, other, 1, 0),
              BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
              BPF_STMT(BPF_RET | BPF_K, action),
          }
    {
    }
    call_refusal(const call_refusal&) = delete;
    call_refusal& operator=(const call_refusal&) = delete;

    sock_filter rules[arch_rules + 5];
    sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
};

// Page by page while a page fits, then byte by byte: a pipe may take a short write after a
// longer one is refused, and only a refused byte shows that it holds no more.
void fill(int fd)
{
    const std::string filler(4096, '.');
    for (const std::size_t chunk : {filler.size(), std::size_t{1}}) {
        // Far beyond what any pipe holds: a bound, not a guess at its size.
        for (int writes = 0; write(fd, filler.data(), chunk) != -1; ++writes)
            if (writes > 1 << 16)
                throw std::runtime_error("the pipe does not fill");
        if (errno != EAGAIN)
            throw std::runtime_error(std::string("filling the pipe: ") + strerror(errno));
    }
}

// Makes only system calls, so the child may call it between fork and exec.
bool install(const call_refusal& filter)
{
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter.program) == 0;
}

// Installs the filter with a listener and sends the listener down gate. Only system calls.
bool install_held(const call_refusal& filter, int gate)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                  SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter.program);
    if (listener < 0)
        return false;
    const int fd = static_cast<int>(listener);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    char byte = 'g';
    iovec payload{&byte, 1};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    const bool sent = sendmsg(gate, &message, 0) == 1;
    close(fd);
    close(gate);
    return sent;
}

// Says on standard error what could not be done; only system calls.
bool refused(const char* what, const std::string& path)
{
    const char* why = strerrordesc_np(errno); // the C library's table, no allocation
    for (const char* part : {"cannot enter the host: ", what, " ", path.c_str(), ": ", why, "\n"})
        (void)!write(2, part, strlen(part));
    return false;
}

// Enters the host: its files bound over /etc's in a mount namespace of the child's own, which
// the machine's mounts reach but which reaches nothing back, then its network. Only system calls.
bool enter_host(int network, const std::vector<std::pair<std::string, std::string>>& bound)
{
    if (!bound.empty()) {
        if (unshare(CLONE_NEWNS) != 0)
            return refused("unshare", "CLONE_NEWNS");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
            return refused("mount --make-rslave", "/");
        for (const auto& [file, over] : bound)
            if (mount(file.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return refused("mount --bind", over);
    }
    return setns(network, CLONE_NEWNET) == 0 || refused("setns", "CLONE_NEWNET");
}

// The listener the child sent down gate, or -1 if it ended first.
int take_listener(int gate)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    iovec payload{&byte, 1};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = recvmsg(gate, &message, MSG_CMSG_CLOEXEC)) == -1 && errno == EINTR) {
    }
    const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// Notes the child as one the test started while a watched child runs (see watch).
void note_started(pid_t pid);
// Forgets the child before it is reaped, so that its pid is never signalled once it is free.
void forget_started(pid_t pid);

// out_file is -1 for a pipe on standard output.
child start(const std::string& path, const std::vector<std::string>& args,
            const spawn_options& options, int out_file)
{
    for (const int fd : options.closed)
        if (fd < 0 || fd > 2)
            throw std::invalid_argument("only a standard descriptor can be closed at start");
    if (options.full_out && (!options.nonblocking_out || out_file != -1))
        throw std::invalid_argument("only a non-blocking pipe on standard output can start full");
    int in[2], out[2] = {-1, -1}, err[2] = {-1, -1};
    make_pipe(in);
    if (out_file == -1)
        make_pipe(out);
    if (!options.merged)
        make_pipe(err);
    // The write end's open file is the one the child gets, non-blocking from here on; the test's
    // read end keeps its own.
    if (options.full_out) {
        if (fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK) != 0)
            throw std::runtime_error(std::string("fcntl: ") + strerror(errno));
        fill(out[1]);
    }
    if (options.argv0 && !options.through.empty())
        throw std::invalid_argument("a program run through another command keeps its name");
    std::vector<std::string> words = options.through;
    words.push_back(options.argv0.value_or(path));
    words.insert(words.end(), args.begin(), args.end());
    const std::string& program = options.through.empty() ? path : options.through.front();
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // Made here, since the child may make only async-signal-safe calls before its exec.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    struct sigaction ignore_action {};
    ignore_action.sa_handler = SIG_IGN;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int number : options.blocked)
        sigaddset(&blocked, number);
    // The soft limit only, so that the test may raise it again while the child runs (prlimit).
    rlimit file_size{};
    (void)getrlimit(RLIMIT_FSIZE, &file_size);
    file_size.rlim_cur = options.file_size_limit.value_or(file_size.rlim_cur);
    const call_refusal socket_ban(__NR_socket, socket_entry, failure_with(EACCES));
    const call_refusal receive_failure(__NR_recvmmsg, receive_entry,
                                       failure_with(options.failing_receives.value_or(ENOSYS)));
    const call_refusal receive_hold(__NR_recvmmsg, receive_entry, SECCOMP_RET_USER_NOTIF);
    // The host's namespace is opened, and its files listed, here: the child may not allocate.
    int host_network = -1;
    std::vector<std::pair<std::string, std::string>> bound; // a host's file, and /etc's it covers
    if (options.host) {
        host_network = open(options.host->network.c_str(), O_RDONLY | O_CLOEXEC);
        if (host_network == -1)
            throw std::runtime_error("open " + options.host->network + ": " + strerror(errno));
        std::error_code error;
        if (!options.host->etc.empty() && std::filesystem::exists(options.host->etc, error))
            for (const auto& file : std::filesystem::directory_iterator(options.host->etc, error))
                bound.emplace_back(file.path().string(), "/etc/" + file.path().filename().string());
        if (error) {
            close(host_network);
            throw std::runtime_error("list " + options.host->etc + ": " + error.message());
        }
    }
    int gate[2] = {-1, -1};
    if (options.held_receives && socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, gate) != 0)
        throw std::runtime_error(std::string("socketpair: ") + strerror(errno));

    // A child that stops reading must not kill the test with SIGPIPE; the child undoes this.
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == -1)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out_file == -1 ? out[1] : out_file, 1);
        dup2(options.merged ? out[1] : err[1], 2);
        // Ignored signals and the mask survive exec; a shell starts programs with neither.
        for (int number = 1; number < NSIG; ++number)
            (void)sigaction(number, &default_action, nullptr);
        for (const int number : options.ignored)
            (void)sigaction(number, &ignore_action, nullptr);
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        for (const int fd : options.closed)
            close(fd);
        if (options.file_size_limit && setrlimit(RLIMIT_FSIZE, &file_size) != 0)
            _exit(126);
        if (options.nonblocking_out && fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK) != 0)
            _exit(126);
        if (options.no_sockets && !install(socket_ban))
            _exit(126);
        if (options.failing_receives && !install(receive_failure))
            _exit(126);
        if (options.host && !enter_host(host_network, bound))
            _exit(126);
        if (options.held_receives && !install_held(receive_hold, gate[1]))
            _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    note_started(pid);
    if (host_network != -1)
        close(host_network);
    close(in[0]);
    if (out_file == -1)
        close(out[1]);
    if (!options.merged)
        close(err[1]);
    int held = -1;
    if (options.held_receives) {
        close(gate[1]);
        held = take_listener(gate[0]);
        close(gate[0]);
    }
    return child{pid, in[1], out[0], err[0], held};
}

} // namespace

spawn_options through(std::vector<std::string> command, spawn_options options)
{
    options.through = std::move(command);
    return options;
}

spawn_options streams_merged(spawn_options options)
{
    options.merged = true;
    return options;
}

child spawn(const std::string& path, const std::vector<std::string>& args)
{
    return start(path, args, {}, -1);
}

child spawn_with(const std::string& path, const std::vector<std::string>& args,
                 const spawn_options& options)
{
    if (!options.out_file)
        return start(path, args, options, -1);
    const std::string& out_path = *options.out_file;
    const int file = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file == -1)
        throw std::runtime_error("open " + out_path + ": " + strerror(errno));
    const child started = start(path, args, options, file);
    close(file);
    return started;
}

std::string read_held(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("fcntl: ") + strerror(errno));
    std::string held;
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
        held.append(chunk, static_cast<std::size_t>(got));
    (void)fcntl(fd, F_SETFL, flags);
    return held;
}

bool read_until(int fd, std::string& into, const std::function<bool(const std::string&)>& done,
                milliseconds limit)
{
    // Only what is there already, once a watched child has died (see watched_have_died).
    const auto deadline = clock_type::now() + (watched_have_died() ? milliseconds(0) : limit);
    while (!done(into)) {
        std::vector<pollfd> waiting{{fd, POLLIN, 0}};
        for (const int err : watched_errors())
            if (err != fd)
                waiting.push_back({err, POLLIN, 0});
        const int ready = poll(waiting.data(), waiting.size(), remaining_ms(deadline));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (waiting[0].revents == 0) {
            if (!watched_are_sound())
                return false;
            continue;
        }
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return done(into);
        into.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

bool read_until_contains(int fd, std::string& into, const std::string& text, milliseconds limit)
{
    return read_until(
        fd, into, [&](const std::string& seen) { return seen.find(text) != std::string::npos; },
        limit);
}

std::string read_all(int fd, milliseconds limit)
{
    std::string all;
    read_until(
        fd, all, [](const std::string&) { return false; }, limit);
    return all;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool read_file_until(const std::string& path, std::string& into,
                     const std::function<bool(const std::string&)>& done, milliseconds limit)
{
    const auto deadline = clock_type::now() + limit;
    for (;;) {
        into = read_file(path);
        if (done(into))
            return true;
        if (clock_type::now() >= deadline || !watched_are_sound() || watched_have_died())
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

bool comes_true(const std::function<bool()>& condition, milliseconds limit, milliseconds every)
{
    const auto deadline = clock_type::now() + limit;
    while (!condition()) {
        if (clock_type::now() >= deadline || !watched_are_sound() || watched_have_died())
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

void write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put == -1 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        done += static_cast<std::size_t>(put);
    }
}

void close_fd(int& fd)
{
    if (fd != -1)
        close(fd);
    fd = -1;
}

namespace {

struct watched_child {
    std::string role;
    int err = -1;
    bool end_expected = false;
};
std::mutex watched_lock;
std::map<pid_t, watched_child> watched; // by pid
long failures = 0;                      // of watched children, reported
// Children started while a watched one ran, not reaped yet: a client against a server, say. Ended
// when a watched child dies unasked, since what they wait for will not come.
std::set<pid_t> started_meanwhile;
// Watched children that died unasked and have not been stopped or waited for yet: while one is,
// what the test waits for will not come, so every wait ends at once.
std::set<pid_t> dead;

// What the child has written on standard error so far, without waiting for more.
std::string waiting_on(int fd)
{
    std::string text;
    for (int rounds = 0; rounds < 64; ++rounds) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0)
            break;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

// The child's ending as wait_exit gives it, while it is left to be reaped; -1 while it runs.
int ending_of(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0)
        return -1;
    return info.si_code == CLD_EXITED ? info.si_status : killed_by(info.si_status);
}

// With watched_lock held. Reports a failure of the child and stops watching it; false if it had.
bool check(std::map<pid_t, watched_child>::iterator entry)
{
    const pid_t pid = entry->first;
    const watched_child& seen = entry->second;
    std::string err = waiting_on(seen.err);
    int ending = ending_of(pid);
    // A message is often the last thing a dying program writes: give it a moment to end, so that
    // the report holds its status and all it wrote.
    for (int moment = 0; !err.empty() && ending == -1 && moment < 100; ++moment) {
        std::this_thread::sleep_for(milliseconds(5));
        ending = ending_of(pid);
        err += waiting_on(seen.err);
    }
    // Standard error closes as a program ends, a moment before it can be waited for: a closed
    // one is most often an ending, to be seen as one rather than left unwatched.
    pollfd closing{seen.err, POLLIN, 0};
    for (int moment = 0;
         err.empty() && ending == -1 && !seen.end_expected && seen.err != -1 && moment < 100 &&
         poll(&closing, 1, 0) == 1 && (closing.revents & POLLHUP) != 0;
         ++moment) {
        std::this_thread::sleep_for(milliseconds(5));
        ending = ending_of(pid);
    }
    if (err.empty() && (ending == -1 || seen.end_expected)) {
        // Its standard error closed without a word, or it ends as asked: polling it would spin.
        pollfd closed{seen.err, POLLIN, 0};
        if (seen.err != -1 && poll(&closed, 1, 0) == 1)
            entry->second.err = -1;
        return true;
    }
    if (ending != -1 && !seen.end_expected) {
        for (const pid_t other : started_meanwhile)
            (void)kill(other, SIGKILL);
        started_meanwhile.clear();
        dead.insert(pid);
    }
    ADD_FAILURE() << seen.role << " (pid " << pid << ") "
                  << (ending == -1        ? "is running"
                      : seen.end_expected ? "has ended"
                                          : "ended before the test stopped it")
                  << (ending == -1 ? "" : ", status " + std::to_string(ending))
                  << (ending >= killed_by(1)
                          ? " (killed by signal " + std::to_string(ending - killed_by(0)) + ")"
                          : "")
                  << (err.empty() ? "; it wrote nothing on standard error"
                                  : "; on standard error it wrote:\n" + err);
    watched.erase(entry);
    ++failures;
    return false;
}

// Checks the child, if watched, and stops watching it.
void check_and_forget(const child& process)
{
    const std::lock_guard<std::mutex> held(watched_lock);
    const auto entry = watched.find(process.pid);
    if (entry != watched.end() && check(entry))
        watched.erase(entry);
}

void note_started(pid_t pid)
{
    const std::lock_guard<std::mutex> held(watched_lock);
    // Started against a server that has died: it would only wait out its own time.
    if (!dead.empty())
        (void)kill(pid, SIGKILL);
    else if (!watched.empty())
        started_meanwhile.insert(pid);
}

void forget_started(pid_t pid)
{
    const std::lock_guard<std::mutex> held(watched_lock);
    started_meanwhile.erase(pid);
    dead.erase(pid);
}

} // namespace

void watch(const child& process, const std::string& role)
{
    const std::lock_guard<std::mutex> held(watched_lock);
    watched[process.pid] = watched_child{role, process.err};
    started_meanwhile.erase(process.pid);
}

void expect_end(const child& process)
{
    const std::lock_guard<std::mutex> held(watched_lock);
    const auto entry = watched.find(process.pid);
    if (entry != watched.end())
        entry->second.end_expected = true;
}

bool watched_are_sound()
{
    const std::lock_guard<std::mutex> held(watched_lock);
    bool sound = true;
    for (auto entry = watched.begin(); entry != watched.end();) {
        const auto next = std::next(entry);
        sound = check(entry) && sound;
        entry = next;
    }
    return sound;
}

bool watched_have_died()
{
    const std::lock_guard<std::mutex> held(watched_lock);
    return !dead.empty();
}

long watched_failures()
{
    const std::lock_guard<std::mutex> held(watched_lock);
    return failures;
}

std::vector<int> watched_errors()
{
    const std::lock_guard<std::mutex> held(watched_lock);
    std::vector<int> fds;
    for (const auto& [pid, seen] : watched)
        if (seen.err != -1 && !seen.end_expected)
            fds.push_back(seen.err);
    return fds;
}

namespace {

int decode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return killed_by(WTERMSIG(status));
    return -1;
}

void close_pipes(child& process)
{
    close_fd(process.in);
    close_fd(process.out);
    close_fd(process.err);
    close_fd(process.receives);
}

} // namespace

int wait_exit(child& process, milliseconds limit)
{
    if (process.pid == -1)
        return -1;
    const auto deadline = clock_type::now() + limit;
    for (;;) {
        int status = 0;
        siginfo_t info{};
        const int seen =
            waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        pid_t done = 0;
        if (seen == 0 && info.si_pid != 0) {
            forget_started(process.pid);
            while ((done = waitpid(process.pid, &status, 0)) == -1 && errno == EINTR) {
            }
        }
        if (done == process.pid) {
            {
                // What it wrote is checked now that it has ended, as the test meant it to.
                const std::lock_guard<std::mutex> held(watched_lock);
                const auto entry = watched.find(process.pid);
                if (entry != watched.end()) {
                    entry->second.end_expected = true;
                    // The ended child is reaped already: its ending is given from status.
                    const std::string err = waiting_on(entry->second.err);
                    if (!err.empty())
                        ADD_FAILURE()
                            << entry->second.role << " (pid " << process.pid << ") ended, status "
                            << decode(status) << "; on standard error it wrote:\n"
                            << err;
                    watched.erase(entry);
                }
            }
            process.pid = -1;
            return decode(status);
        }
        if (seen != 0 || done == -1 || clock_type::now() >= deadline) {
            stop(process);
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

bool has_ended(const child& process)
{
    siginfo_t info{};
    return process.pid != -1 &&
           waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

void stop(child& process)
{
    if (process.pid != -1) {
        check_and_forget(process);
        forget_started(process.pid);
        kill(process.pid, SIGKILL);
        int status = 0;
        while (waitpid(process.pid, &status, 0) == -1 && errno == EINTR) {
        }
        process.pid = -1;
    }
    close_pipes(process);
}

bool answer_receive(const child& process, int error, milliseconds limit)
{
    pollfd held{process.receives, POLLIN, 0};
    if (process.receives == -1 || poll(&held, 1, static_cast<int>(limit.count())) != 1)
        return false;
    seccomp_notif call{};
    if (ioctl(process.receives, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0)
        return false;
    seccomp_notif_resp answer{};
    answer.id = call.id;
    if (error == 0)
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    else
        answer.error = -error;
    return ioctl(process.receives, SECCOMP_IOCTL_NOTIF_SEND, &answer) == 0;
}

void while_stopped(const child& process, const std::function<void()>& work)
{
    if (kill(process.pid, SIGSTOP) != 0)
        throw std::runtime_error(std::string("SIGSTOP: ") + strerror(errno));
    int status = 0;
    pid_t done;
    while ((done = waitpid(process.pid, &status, WUNTRACED)) == -1 && errno == EINTR) {
    }
    if (done != process.pid || !WIFSTOPPED(status))
        throw std::runtime_error("the process ended instead of stopping");
    try {
        work();
    } catch (...) {
        (void)kill(process.pid, SIGCONT);
        throw;
    }
    if (kill(process.pid, SIGCONT) != 0)
        throw std::runtime_error(std::string("SIGCONT: ") + strerror(errno));
}

std::string shown(const std::vector<std::string>& args)
{
    std::string all;
    for (const auto& arg : args)
        all +=
            "[" +
            (arg.size() > 40 ? arg.substr(0, 40) + "...(" + std::to_string(arg.size()) + " bytes)"
                             : arg) +
            "]";
    return all;
}

outcome run(const std::string& path, const std::vector<std::string>& args, const std::string& input,
            milliseconds limit)
{
    return run_named(path, path, args, input, limit);
}

outcome run_named(const std::string& path, const std::string& argv0,
                  const std::vector<std::string>& args, const std::string& input,
                  milliseconds limit)
{
    spawn_options named;
    named.argv0 = argv0;
    return run_with(path, args, named, input, limit);
}

outcome run_with(const std::string& path, const std::vector<std::string>& args,
                 const spawn_options& options, const std::string& input, milliseconds limit)
{
    child process = spawn_with(path, args, options);
    // Read both streams while it runs, so a full pipe cannot stall it.
    std::string err;
    std::thread err_reader([&] {
        if (process.err != -1)
            err = read_all(process.err, limit);
    });
    write_all(process.in, input);
    close_fd(process.in);
    outcome result;
    result.out = read_all(process.out, limit);
    err_reader.join();
    result.err = err;
    result.status = wait_exit(process, limit);
    stop(process);
    return result;
}
