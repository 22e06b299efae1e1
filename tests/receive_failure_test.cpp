#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "messages.h"
#include "peer.h"
#include "skip.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string start_under_path = START_UNDER_PATH;

// The server with every receive it makes failing with error (a seccomp filter).
server_options with_receives_failing(int error)
{
    server_options failing;
    failing.wrapper = {start_under_path, "failing-receive", std::to_string(error)};
    return failing;
}

// Where the kernel or a container refuses the filter, what the launcher said; empty where it
// installs it.
std::string filter_refusal()
{
    const outcome probe =
        run(start_under_path, {"failing-receive", std::to_string(ENOSYS), "/bin/true"});
    if (probe.status == 0)
        return {};
    return "no seccomp filter here (status " + std::to_string(probe.status) + "): " + probe.err;
}

// The CPU time the process has used, user and system, in clock ticks; -1 once it is gone.
long cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return -1;
    // After the name: state, then fields 4 to 13, then utime and stime.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    if (!(fields >> user >> system) || field == "Z")
        return -1;
    return user + system;
}

std::string name_of(int error)
{
    return strerrorname_np(error) != nullptr ? strerrorname_np(error) : std::to_string(error);
}

// A receive refused by a system call filter or a policy fails the same way each time: the server
// says so and ends, instead of spinning on it for ever.
TEST(ServerReceive, EndsWhenEveryReceiveIsRefused)
{
    if (const std::string refusal = filter_refusal(); !refusal.empty())
        SKIP_OR_FAIL_IN_CI(refusal);
    for (const int error : {ENOSYS, EPERM, EACCES}) {
        SCOPED_TRACE(name_of(error));
        running_server server = start_server(server_path, with_receives_failing(error));
        const stop_at_exit server_guard{server.process};
        ASSERT_EQ(wait_exit(server.process), 1) << "still running after " << patience.count()
                                                << " ms of refused receives (-1)";
        EXPECT_EQ(server.out + read_all(server.process.out),
                  "Socket created!\n" + bind_line(server.port));
        EXPECT_EQ(read_all(server.process.err), "Could not receive a datagram!\n");
    }
}

// A receive that fails for a moment (interrupted, short of memory or buffers, nothing waiting) is
// tried again; here it fails every time, so the server retries until it is stopped, and the first
// stop signal stops it though no datagram ever comes.
TEST(ServerReceive, RetriesAPassingFailureUntilTheFirstStopSignal)
{
    if (const std::string refusal = filter_refusal(); !refusal.empty())
        SKIP_OR_FAIL_IN_CI(refusal);
    const long clock_ticks = sysconf(_SC_CLK_TCK);
    for (const int error : {EINTR, ENOMEM, ENOBUFS, EAGAIN}) {
        SCOPED_TRACE(name_of(error));
        running_server server = start_server(server_path, with_receives_failing(error));
        const stop_at_exit server_guard{server.process};
        // A tenth of a second of CPU: it has been through many failed receives, not only the
        // first.
        ASSERT_TRUE(comes_true([&] { return cpu_ticks(server.process.pid) >= clock_ticks / 10; }))
            << "it did not keep receiving; status " << wait_exit(server.process, milliseconds(0))
            << ", standard error: " << read_all(server.process.err, milliseconds(0));
        ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
        ASSERT_EQ(wait_exit(server.process), 128 + SIGTERM)
            << "not ended by the first SIGTERM (-1: still running)";
        EXPECT_EQ(read_all(server.process.err), "");
    }
}

} // namespace
