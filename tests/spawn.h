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
    int in = -1;       // write end of its standard input
    int out = -1;      // read end of its standard output
    int err = -1;      // read end of its standard error
    int receives = -1; // with held_receives: where its receives wait for answer_receive
};

using milliseconds = std::chrono::milliseconds;
// Generous on purpose: a bound only turns a hang into a failure; it measures nothing.
constexpr milliseconds patience{10000};

// A host of the test's own (a Lan's on gives it): the network namespace held at network, and
// over the machine's /etc/NAME each file NAME that the folder etc holds as the program starts,
// bound in a mount namespace of the program's own, as `ip netns exec` does.
struct host_entry {
    std::string network;
    std::string etc; // empty: the machine's /etc as it is
};

// How a program is started, beyond its command line. Unless they say otherwise, it starts with
// every signal at its default action and none blocked, as from a shell. A child that cannot be set
// up as they say (the kernel refuses a filter) ends with status 126 before its exec.
struct spawn_options {
    // A command that runs the program, its path and arguments after this command's own: a
    // wrapper (valgrind, setpriv). One that execs the program leaves the pid the program's own.
    std::vector<std::string> through;
    // The host it runs on, entered by the child before its exec (through's command runs there
    // too), so the pid is the program's own.
    std::optional<host_entry> host;
    std::optional<std::string> argv0;    // the name it sees, when not the path; not with through
    bool merged = false;                 // standard error on standard output's pipe; err is -1
    bool no_sockets = false;             // every socket() call fails with EACCES (a seccomp filter)
    std::optional<std::string> out_file; // standard output to this file (created or emptied)
    std::vector<int> closed;             // standard descriptors it starts without (`N>&-`)
    std::vector<int> ignored; // signals it starts with ignored (nohup, a shell's `trap ''`)
    std::vector<int> blocked; // signals it starts with blocked, as some supervisors leave them
    std::optional<unsigned long> file_size_limit; // bytes, as `ulimit -S -f`: the soft limit,
                                                  // which a test may raise again (prlimit)
    bool nonblocking_out = false; // standard output's file description O_NONBLOCK, as some
                                  // supervisors and runtimes hand over a pipe
    bool full_out = false; // with nonblocking_out, on a pipe: full before it starts, so its writes
                           // fail (EAGAIN) until the test reads
    std::optional<int> failing_receives; // every recvmmsg fails with this errno (a seccomp filter)
    bool held_receives = false; // every recvmmsg waits until answer_receive lets it go on or
                                // fail (a seccomp filter whose listener the test holds)
};

// The options, running the program through command (see spawn_options::through).
spawn_options through(std::vector<std::string> command, spawn_options options = {});
// The options, with both streams on standard output's pipe (see spawn_options::merged).
spawn_options streams_merged(spawn_options options = {});

// argv[0] is path; the rest are args.
child spawn(const std::string& path, const std::vector<std::string>& args);
child spawn_with(const std::string& path, const std::vector<std::string>& args,
                 const spawn_options& options);

// Appends what fd gives to into until done(into) holds, end of file, or the limit; returns done.
bool read_until(int fd, std::string& into, const std::function<bool(const std::string&)>& done,
                milliseconds limit = patience);
// Appends until into ends with, or holds, the given text.
bool read_until_contains(int fd, std::string& into, const std::string& text,
                         milliseconds limit = patience);
// Reads to end of file within the limit.
std::string read_all(int fd, milliseconds limit = patience);
// What fd holds now, without waiting for more.
std::string read_held(int fd);
// The whole file at path, byte for byte; empty when it cannot be read.
std::string read_file(const std::string& path);
// Rereads the whole file at path into into until done(into) holds or the limit passes; returns
// done. For a file another process is still writing.
bool read_file_until(const std::string& path, std::string& into,
                     const std::function<bool(const std::string&)>& done,
                     milliseconds limit = patience);

// Checks the condition every millisecond, or as often as every says, until it holds or the limit
// passes; returns whether it held. For a state that can be seen from outside, such as a file in
// /proc.
bool comes_true(const std::function<bool()>& condition, milliseconds limit = patience,
                milliseconds every = milliseconds(1));

void write_all(int fd, const std::string& bytes);
void close_fd(int& fd);

// What wait_exit gives for a program killed by the signal: above every exit status, so that a
// program that calls exit(128 + signal) instead of dying by it is told apart.
constexpr int killed_by(int signal)
{
    return 256 + signal;
}

// Exit status, or killed_by(signal); -1 if it had not ended within the limit (it is then killed).
int wait_exit(child& process, milliseconds limit = patience);
// Watching a child (a test's server) makes its death and its standard error a failure shown at
// once: it must not end before the test stops it or waits for it to end, and must write nothing
// on standard error (a sanitizer's report, an abort's message). Every wait of this file (and
// receive_from) checks the watched children and ends early when one has failed; stop and
// wait_exit check a watched child before they end it. The failure names the role, and gives the
// status and what it wrote.
void watch(const child& process, const std::string& role);
// The test has asked the watched child to end (by a signal): its ending is no longer a failure.
void expect_end(const child& process);
// Fails the test for each watched child that has ended unasked or written on standard error, and
// stops watching it; returns whether none had.
bool watched_are_sound();
// Whether a watched child has died unasked and not been stopped or waited for since. Until it is,
// every wait of this file and receive_from ends at once, and what the test starts meanwhile is
// killed at its start; what the test started while it ran was killed as its death was seen.
bool watched_have_died();
// How many watched children have failed the test so far: a wait that calls the waits of this
// file again and again (a retry) ends once this grows, rather than wait on.
long watched_failures();
// The read ends of the watched children's standard error, for a wait that polls.
std::vector<int> watched_errors();

// Whether the child has ended; it is left to be reaped by whoever waits for it next.
bool has_ended(const child& process);
// Kills the child by its pid, reaps it and closes its pipes. Safe to call twice.
void stop(child& process);

// Answers the next receive of a child started with held_receives: lets it go on (error 0) or
// fails it with error. False if none came within the limit.
bool answer_receive(const child& process, int error, milliseconds limit = patience);

// Stops the child (SIGSTOP), waits until it has stopped, runs work and lets the child go on
// (SIGCONT), also when work throws; what work sends it meanwhile waits in its queues.
void while_stopped(const child& process, const std::function<void()>& work);

// Stops the child when the scope ends, so that a failed assertion leaves no process behind.
struct stop_at_exit {
    child& process;
    ~stop_at_exit()
    {
        stop(process);
    }
};

// What a table row names: the bytes in view, cut so a trace of a huge argument stays short.
std::string shown(const std::vector<std::string>& args);

struct outcome {
    std::string out;
    std::string err;
    int status = -1; // as wait_exit gives it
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
