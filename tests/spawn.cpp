#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "seccomp_filter.h"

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

// Where the C library may make a socket through socketcall (i386, s390x), that is banned too.
#ifdef __NR_socketcall
constexpr unsigned socketcall_number = __NR_socketcall;
#else
constexpr unsigned socketcall_number = __NR_socket;
#endif

// out_file is -1 for a pipe on standard output.
child start(const std::string& path, const std::vector<std::string>& args,
            const spawn_options& options, int out_file)
{
    int in[2], out[2] = {-1, -1}, err[2] = {-1, -1};
    make_pipe(in);
    if (out_file == -1)
        make_pipe(out);
    if (!options.merged)
        make_pipe(err);
    std::vector<std::string> words{options.argv0.value_or(path)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // Made here, since the child may make only async-signal-safe calls before its exec.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigset_t none;
    sigemptyset(&none);
    const call_refusal socket_ban(__NR_socket, socketcall_number, EACCES);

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
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.no_sockets && !install(socket_ban))
            _exit(126);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    if (out_file == -1)
        close(out[1]);
    if (!options.merged)
        close(err[1]);
    return child{pid, in[1], out[0], err[0]};
}

} // namespace

child spawn(const std::string& path, const std::vector<std::string>& args)
{
    return start(path, args, {}, -1);
}

child spawn_with(const std::string& path, const std::vector<std::string>& args,
                 const spawn_options& options)
{
    return start(path, args, options, -1);
}

child spawn_named(const std::string& path, const std::string& argv0,
                  const std::vector<std::string>& args)
{
    return start(path, args, {argv0}, -1);
}

child spawn(const std::string& path, const std::vector<std::string>& args,
            const std::string& out_path)
{
    const int file = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file == -1)
        throw std::runtime_error("open " + out_path + ": " + strerror(errno));
    const child started = start(path, args, {}, file);
    close(file);
    return started;
}

bool read_until(int fd, std::string& into, const std::function<bool(const std::string&)>& done,
                milliseconds limit)
{
    const auto deadline = clock_type::now() + limit;
    while (!done(into)) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, remaining_ms(deadline));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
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
    read_until(fd, all, [](const std::string&) { return false; }, limit);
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
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

bool comes_true(const std::function<bool()>& condition, milliseconds limit)
{
    const auto deadline = clock_type::now() + limit;
    while (!condition()) {
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

bool is_pending(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool pending = false;
    for (std::string word, mask; status >> word;)
        if ((word == "SigPnd:" || word == "ShdPnd:") && status >> mask)
            pending = pending || ((std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1) != 0;
    return pending;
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

int decode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

void close_pipes(child& process)
{
    close_fd(process.in);
    close_fd(process.out);
    close_fd(process.err);
}

} // namespace

int wait_exit(child& process, milliseconds limit)
{
    if (process.pid == -1)
        return -1;
    const auto deadline = clock_type::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(process.pid, &status, WNOHANG);
        if (done == process.pid) {
            process.pid = -1;
            return decode(status);
        }
        if (done == -1 || clock_type::now() >= deadline) {
            stop(process);
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

void stop(child& process)
{
    if (process.pid != -1) {
        kill(process.pid, SIGKILL);
        int status = 0;
        while (waitpid(process.pid, &status, 0) == -1 && errno == EINTR) {
        }
        process.pid = -1;
    }
    close_pipes(process);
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

outcome run(const std::string& path, const std::vector<std::string>& args,
            const std::string& input, milliseconds limit)
{
    return run_named(path, path, args, input, limit);
}

outcome run_named(const std::string& path, const std::string& argv0,
                  const std::vector<std::string>& args, const std::string& input,
                  milliseconds limit)
{
    return run_with(path, args, {argv0}, input, limit);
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
