#ifndef ECHO_TESTS_SPAWN_H
#define ECHO_TESTS_SPAWN_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A program started with pipes on its three standard streams. Ending it is by its pid only.
struct child {
    pid_t pid = -1;
    int in = -1;  // write end of its standard input
    int out = -1; // read end of its standard output
    int err = -1; // read end of its standard error
};

using milliseconds = std::chrono::milliseconds;
// Generous on purpose: a bound only turns a hang into a failure; it measures nothing.
constexpr milliseconds patience{10000};

// How a program is started, beyond its command line. Whatever they say, it starts with every
// signal at its default action and none blocked, as from a shell.
struct spawn_options {
    std::optional<std::string> argv0; // the name it sees, when not the path
    bool merged = false;     // standard error on standard output's pipe; err is -1
    bool no_sockets = false; // every socket() call fails with EACCES (a seccomp filter)
};

// argv[0] is path; the rest are args.
child spawn(const std::string& path, const std::vector<std::string>& args);
child spawn_with(const std::string& path, const std::vector<std::string>& args,
                 const spawn_options& options);
// As above, but standard output goes to the file at out_path (created or emptied); out is -1.
child spawn(const std::string& path, const std::vector<std::string>& args,
            const std::string& out_path);
// As spawn, but the program sees argv0 as its name.
child spawn_named(const std::string& path, const std::string& argv0,
                  const std::vector<std::string>& args);

// Appends what fd gives to into until done(into) holds, end of file, or the limit; returns done.
bool read_until(int fd, std::string& into, const std::function<bool(const std::string&)>& done,
                milliseconds limit = patience);
// Appends until into ends with, or holds, the given text.
bool read_until_contains(int fd, std::string& into, const std::string& text,
                         milliseconds limit = patience);
// Reads to end of file within the limit.
std::string read_all(int fd, milliseconds limit = patience);
// The whole file at path, byte for byte; empty when it cannot be read.
std::string read_file(const std::string& path);
// Rereads the whole file at path into into until done(into) holds or the limit passes; returns
// done. For a file another process is still writing.
bool read_file_until(const std::string& path, std::string& into,
                     const std::function<bool(const std::string&)>& done,
                     milliseconds limit = patience);

// Checks the condition every millisecond until it holds or the limit passes; returns whether it
// held. For a state that can be seen from outside, such as a file in /proc.
bool comes_true(const std::function<bool()>& condition, milliseconds limit = patience);

// Whether the signal waits to be taken by the process (SigPnd or ShdPnd of /proc/PID/status).
bool is_pending(pid_t pid, int signal);

void write_all(int fd, const std::string& bytes);
void close_fd(int& fd);

// Exit status, or 128 + signal; -1 if it had not ended within the limit (it is then killed).
int wait_exit(child& process, milliseconds limit = patience);
// Kills the child by its pid, reaps it and closes its pipes. Safe to call twice.
void stop(child& process);

// Stops the child (SIGSTOP), waits until it has stopped, runs work and lets the child go on
// (SIGCONT), also when work throws; what work sends it meanwhile waits in its queues.
void while_stopped(const child& process, const std::function<void()>& work);

// Stops the child when the scope ends, so that a failed assertion leaves no process behind.
struct stop_at_exit {
    child& process;
    ~stop_at_exit() { stop(process); }
};

struct outcome {
    std::string out;
    std::string err;
    int status = -1;
};
// Runs to the end with the given standard input, closed after it is written.
outcome run(const std::string& path, const std::vector<std::string>& args,
            const std::string& input = "", milliseconds limit = patience);
// As run, but the program sees argv0 as its name.
outcome run_named(const std::string& path, const std::string& argv0,
                  const std::vector<std::string>& args, const std::string& input = "",
                  milliseconds limit = patience);
// As run, started as the options say; with merged, out holds both streams and err is empty.
outcome run_with(const std::string& path, const std::vector<std::string>& args,
                 const spawn_options& options, const std::string& input = "",
                 milliseconds limit = patience);

#endif
