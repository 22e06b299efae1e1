#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "proc.h"
#include "scratch.h"
#include "spawn.h"

namespace {

// As from a shell, whatever the test process ignores or blocks, and from the first start on.
TEST(Spawn, StartsEachProgramWithDefaultSignalsAndNoneBlocked)
{
    const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    const auto old_int = signal(SIGINT, SIG_IGN);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const outcome result = run("/bin/cat", {"/proc/self/status"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(signal_masks(result.out), clean);
    }
    signal(SIGINT, old_int);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
}

// The hex mask /proc/PID/status shows for the one signal.
std::string mask_of(int signal)
{
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", 1ULL << (signal - 1));
    return hex;
}

// What the tests of a supervisor's or a shell's start rely on: the program sees the state the
// options ask for, and only that.
TEST(Spawn, StartsEachProgramAsItsOptionsSay)
{
    spawn_options supervised;
    supervised.ignored = {SIGHUP};
    supervised.blocked = {SIGTERM};
    EXPECT_EQ(signal_masks(run_with("/bin/cat", {"/proc/self/status"}, supervised).out),
              "SigBlk:\t" + mask_of(SIGTERM) + "\nSigIgn:\t" + mask_of(SIGHUP) + "\n");

    spawn_options limited;
    limited.file_size_limit = 1024;
    const std::string limits = run_with("/bin/cat", {"/proc/self/limits"}, limited).out;
    rlimit hard{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &hard), 0);
    const std::string hard_limit =
        hard.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(hard.rlim_max);
    const std::regex file_size("Max file size +1024 +" + hard_limit + " +bytes");
    EXPECT_TRUE(std::regex_search(limits, file_size)) << limits;

    const std::string probe = "for fd in 0 1 2; do [ -e /proc/$$/fd/$fd ] && echo $fd open >&3 || "
                              "echo $fd closed >&3; done";
    for (const int fd : {0, 1, 2}) {
        SCOPED_TRACE(fd);
        // The report goes out on a descriptor of its own, since any standard one may be closed.
        spawn_options closing;
        closing.closed = {fd};
        std::string expected;
        for (const int each : {0, 1, 2})
            expected += std::to_string(each) + (each == fd ? " closed\n" : " open\n");
        const scratch_file report{"fds"};
        const outcome result =
            run_with("/bin/sh", {"-c", "exec 3>\"$0\"; " + probe, report.path}, closing);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(report.path), expected);
    }

    // The program's output is non-blocking (O_NONBLOCK in the octal flags of its fdinfo), and
    // its pipe holds all it can before the program has written a byte. cat waits for its input
    // meanwhile, and with none, writes nothing.
    spawn_options full;
    full.nonblocking_out = true;
    full.full_out = true;
    child writer = spawn_with("/bin/cat", {}, full);
    const stop_at_exit writer_guard{writer};
    struct stat pipe_end {};
    ASSERT_EQ(fstat(writer.out, &pipe_end), 0);
    const std::string ours = "pipe:[" + std::to_string(pipe_end.st_ino) + "]";
    // Until then the child still holds the test's own output.
    ASSERT_TRUE(comes_true([&] { return open_on(writer.pid, 1) == ours; }));
    const std::string fdinfo = read_file(proc_file(writer.pid, "fdinfo/1"));
    const std::size_t flags = fdinfo.find("flags:");
    ASSERT_NE(flags, std::string::npos) << fdinfo;
    EXPECT_NE(std::stoul(fdinfo.substr(flags + 6), nullptr, 8) & O_NONBLOCK, 0u) << fdinfo;
    int held = 0;
    ASSERT_EQ(ioctl(writer.out, FIONREAD, &held), 0);
    EXPECT_EQ(held, fcntl(writer.out, F_GETPIPE_SZ));
    close_fd(writer.in);
    EXPECT_EQ(wait_exit(writer), 0) << read_all(writer.err);

    // Through a command that execs it: the command's words first, and the pid the program's own.
    child wrapped = spawn_with("/bin/sh", {"-c", "echo $$ $WORD", "sh"},
                               through({"/usr/bin/env", "WORD=through"}));
    const stop_at_exit wrapped_guard{wrapped};
    EXPECT_EQ(read_all(wrapped.out), std::to_string(wrapped.pid) + " through\n");
    EXPECT_EQ(wait_exit(wrapped), 0) << read_all(wrapped.err);
    spawn_options renamed = through({"/usr/bin/env"});
    renamed.argv0 = "other";
    EXPECT_THROW(spawn_with("/bin/true", {}, renamed), std::invalid_argument);
}

// A program that dies by a signal and one that only exits with the shell's number for it are
// different endings: a server must die by the signal it was stopped with.
TEST(Spawn, TellsDeathBySignalFromExitWithItsNumber)
{
    const struct {
        std::string script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 143", 128 + SIGTERM},
        {"kill -TERM $$", killed_by(SIGTERM)},
        {"kill -KILL $$", killed_by(SIGKILL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(run("/bin/sh", {"-c", c.script}).status, c.status);
    }
}

// A watched child that dies, or writes on standard error, fails the test at the next wait or at
// its stop, with its status and what it wrote; one the test asked to end does not.
TEST(Spawn, FailsAtOnceOnAWatchedChildThatDiesOrComplains)
{
    const auto never = [] { return false; };
    {
        child quitter = spawn("/bin/sh", {"-c", "exit 3"});
        const stop_at_exit guard{quitter};
        watch(quitter, "quitter");
        EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(comes_true(never)),
                                "quitter (pid " + std::to_string(quitter.pid) +
                                    ") ended before the test stopped it, status 3");
    }
    {
        child talker = spawn("/bin/sh", {"-c", "echo oops >&2; exec sleep 30"});
        const stop_at_exit guard{talker};
        watch(talker, "talker");
        std::string out;
        EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(read_until_contains(talker.out, out, "never")),
                                "on standard error it wrote:\noops\n");
    }
    {
        child late = spawn("/bin/sh", {"-c", "echo late >&2; exec sleep 30"});
        watch(late, "late");
        pollfd written{late.err, POLLIN, 0};
        ASSERT_EQ(poll(&written, 1, static_cast<int>(patience.count())), 1);
        EXPECT_NONFATAL_FAILURE(stop(late), "late");
    }
    {
        child asked = spawn("/bin/sh", {"-c", "exec sleep 30"});
        const stop_at_exit guard{asked};
        watch(asked, "asked");
        expect_end(asked);
        ASSERT_EQ(kill(asked.pid, SIGTERM), 0);
        EXPECT_EQ(wait_exit(asked), killed_by(SIGTERM));
    }
}

// A watched child that dies unasked ends what the test started while it ran (a client that waits
// for its answer), at the first wait that sees the death, and what it starts until it stops the
// dead one; a child started with none watched, or a watched one asked to end, ends nothing.
TEST(Spawn, EndsWhatTheTestStartedWhenAWatchedChildDies)
{
    child before = spawn("/bin/sleep", {"30"});
    const stop_at_exit before_guard{before};
    child server = spawn("/bin/sh", {"-c", "read line; exit 3"});
    const stop_at_exit server_guard{server};
    watch(server, "dying server");
    child client = spawn("/bin/sleep", {"30"});
    const stop_at_exit client_guard{client};
    child asked = spawn("/bin/sleep", {"30"});
    const stop_at_exit asked_guard{asked};
    watch(asked, "asked");
    expect_end(asked);
    ASSERT_EQ(kill(asked.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(asked), killed_by(SIGTERM));
    EXPECT_FALSE(has_ended(client)) << "a watched child asked to end ended the client too";
    close_fd(server.in);
    // run reads the child's standard error on a thread of its own, which may be the one that
    // sees the death and reports it.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            const outcome result = run("/bin/sleep", {"30"});
            EXPECT_EQ(result.status, killed_by(SIGKILL));
        },
        "dying server");
    EXPECT_EQ(wait_exit(client, milliseconds(1000)), killed_by(SIGKILL));
    EXPECT_FALSE(has_ended(before)) << "a child started before any was watched was ended";
    // Until the dead one is stopped, what the test starts is ended at its start.
    EXPECT_EQ(run("/bin/sleep", {"30"}).status, killed_by(SIGKILL));
    stop(server);
    EXPECT_EQ(run("/bin/sh", {"-c", "exit 4"}).status, 4);
}

} // namespace
