// The server's word to a service manager that it is ready: "READY=1" on the socket NOTIFY_SOCKET
// names, once bound, and nothing that a malformed or unusable name could turn into a failure.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

const std::string server_path = SERVER_PATH;

// A service manager's end: an AF_UNIX datagram socket at a path, or at an abstract name when the
// name starts with '@', as NOTIFY_SOCKET writes it. Removed with its path when the scope ends.
struct fake_manager {
    int fd = -1;
    std::string name;
    explicit fake_manager(const std::string& socket_name) : name(socket_name)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (fd == -1 || bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
            ADD_FAILURE() << "fake manager at " << name << ": " << strerror(errno);
    }
    ~fake_manager()
    {
        close_fd(fd);
        if (name[0] == '/')
            (void)unlink(name.c_str());
    }
    fake_manager(const fake_manager&) = delete;
    fake_manager& operator=(const fake_manager&) = delete;

    // The next notification, or nothing within the limit (0: only one already queued).
    std::optional<std::string> receive(milliseconds limit) const
    {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(limit.count())) != 1)
            return std::nullopt;
        char bytes[4096];
        const ssize_t got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got < 0)
            return std::nullopt;
        return std::string(bytes, static_cast<std::size_t>(got));
    }
};

// NOTIFY_SOCKET as given for the scope, then unset again: every server this test program starts
// inherits it meanwhile.
struct notify_socket_set {
    explicit notify_socket_set(const std::string& value)
    {
        setenv("NOTIFY_SOCKET", value.c_str(), 1);
    }
    ~notify_socket_set()
    {
        unsetenv("NOTIFY_SOCKET");
    }
    notify_socket_set(const notify_socket_set&) = delete;
    notify_socket_set& operator=(const notify_socket_set&) = delete;
};

// One datagram answered, the way a client would see the server serving.
void expect_answered(int port)
{
    peer client = open_peer();
    send_to(client, "ready?", port);
    const auto answer = receive_from(client);
    ASSERT_TRUE(answer.has_value()) << "no answer on port " << port;
    EXPECT_EQ(answer->payload, "ready?");
}

// The whole of what the server wrote, once stopped: its opening, the one line, no error.
void expect_stopped_cleanly(running_server& server)
{
    ASSERT_TRUE(send_signal(server, SIGTERM));
    log_at_end(server);
    const std::string err = read_all(server.process.err);
    EXPECT_EQ(texts(log_records(server)), std::vector<std::string>({"ready?"}));
    EXPECT_EQ(opening_of(server.log), server_opening(server.port));
    EXPECT_EQ(server.log.rest, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
}

// As expect_stopped_cleanly, for a server that answered count datagrams of expect_answered.
void expect_stopped_cleanly_after(running_server& server, std::size_t count)
{
    ASSERT_TRUE(send_signal(server, SIGTERM));
    log_at_end(server);
    const std::string err = read_all(server.process.err);
    EXPECT_EQ(texts(log_records(server)), std::vector<std::string>(count, "ready?"));
    EXPECT_EQ(err, "");
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
}

TEST(ServerReadiness, SendsExactlyReadyOnceBound)
{
    const scratch folder("udp-echo-notify");
    const std::string abstract =
        "@udp-echo-notify-" + std::to_string(getpid()) + "-" + folder.path.filename().string();
    // The longest that fit: a path of 107 bytes, its terminating zero the last of sun_path's 108,
    // and an abstract name of all 108, which holds no terminator.
    const std::string path_start = (folder.path / "n").string();
    const std::string longest_path = path_start + std::string(107 - path_start.size(), 'n');
    const std::string longest_abstract = abstract + std::string(108 - abstract.size(), 'a');
    for (const std::string& name :
         {(folder.path / "notify").string(), abstract, longest_path, longest_abstract}) {
        SCOPED_TRACE(name);
        const fake_manager manager(name);
        const notify_socket_set variable(name);
        running_server server = start_server(server_path);
        const stop_at_exit server_guard{server.process};
        // The bind line reaches the pipe only after the notification was sent.
        EXPECT_EQ(manager.receive(patience), "READY=1");
        expect_answered(server.port);
        EXPECT_EQ(manager.receive(milliseconds(0)), std::nullopt) << "more than one notification";
        expect_stopped_cleanly(server);
    }
}

// Fills the socket at name until its queue refuses one more datagram; returns how many it took.
long fill_queue(const std::string& name)
{
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    strcpy(to.sun_path, name.c_str());
    long sent = 0;
    while (sent < 100000 && sendto(sender, "x", 1, MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1)
        ++sent;
    const int why = errno;
    close(sender);
    EXPECT_EQ(why, EAGAIN) << "the queue never filled: " << sent << " sent";
    return why == EAGAIN ? sent : 0;
}

// How long the idle server's wait for room in the manager's queue may still last, as it asked
// for it asleep in its poll: the time left to the notice's deadline (the manual's 5 seconds from
// the bind); nothing if it is not seen so waiting.
std::optional<milliseconds> wait_for_room_left(pid_t pid)
{
    std::optional<std::chrono::nanoseconds> left;
    if (!comes_true([&] { return (left = poll_timeout(pid)).has_value(); }))
        return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(*left);
}

// A manager busy with other services has its queue full for a moment: the word waits for room
// while the server answers, and comes once, after what filled the queue, as soon as there is
// room: long before the deadline the server waits to.
TEST(ServerReadiness, WaitsForRoomInAQueueFullForAMoment)
{
    const scratch folder("udp-echo-notify");
    const fake_manager manager((folder.path / "busy").string());
    const long filler = fill_queue(manager.name);
    ASSERT_GT(filler, 0);
    const notify_socket_set variable(manager.name);
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    expect_answered(server.port);
    std::this_thread::sleep_for(milliseconds(200));
    const auto left = wait_for_room_left(server.process.pid);
    ASSERT_TRUE(left.has_value()) << "never seen waiting for room";
    const auto room = std::chrono::steady_clock::now();
    std::vector<std::string> taken;
    while (static_cast<long>(taken.size()) < filler + 1) {
        const auto next = manager.receive(patience);
        if (!next)
            break;
        taken.push_back(*next);
    }
    const auto waited =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - room);
    ASSERT_EQ(static_cast<long>(taken.size()), filler + 1) << "no READY=1 once the queue had room";
    EXPECT_EQ(std::count(taken.begin(), taken.end(), "x"), filler);
    EXPECT_EQ(taken.back(), "READY=1");
    EXPECT_LT(waited, *left / 2) << "READY=1 came " << waited.count()
                                 << " ms after the queue had room, its deadline then "
                                 << left->count() << " ms away";
    EXPECT_EQ(manager.receive(milliseconds(200)), std::nullopt) << "more than one notification";
    expect_stopped_cleanly(server);
}

// A queue that stays full: the notice waits the manual's 5 seconds, and not a second less, then
// is given up, and the idle server sleeps in its receive again, woken by nothing; the word never
// comes, not even once there is room.
TEST(ServerReadiness, GivesUpTheNoticeAtItsDeadlineAndSleepsInItsReceiveAgain)
{
    const scratch folder("udp-echo-notify");
    const fake_manager manager((folder.path / "stuck").string());
    const long filler = fill_queue(manager.name);
    ASSERT_GT(filler, 0);
    const notify_socket_set variable(manager.name);
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    const pid_t pid = server.process.pid;
    expect_answered(server.port);
    const auto left = wait_for_room_left(pid);
    ASSERT_TRUE(left.has_value()) << "never seen waiting for room";
    // Its start and one answer take moments of the 5 s, never 2 s on the busiest machine.
    EXPECT_GT(*left, milliseconds(3000)) << "the notice is held too short a time";
    EXPECT_LE(*left, milliseconds(5000)) << "the notice is held too long";
    ASSERT_TRUE(comes_true([&] { return sleeps_receiving(pid); }))
        << "still waiting for room past the notice's deadline";
    const long before = voluntary_switches(pid);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_LE(voluntary_switches(pid) - before, 2) << "the idle server woke";
    for (long i = 0; i < filler; ++i)
        ASSERT_EQ(manager.receive(patience), "x");
    EXPECT_EQ(manager.receive(milliseconds(200)), std::nullopt) << "a notice given up was sent";
    expect_answered(server.port);
    expect_stopped_cleanly_after(server, 2);
}

// A manager gone while the notice waits for room: the send fails, not for want of room, and the
// notice is dropped at once, long before its deadline, so the idle server sleeps in its receive.
TEST(ServerReadiness, DropsTheNoticeOnAFailureOtherThanAFullQueue)
{
    const scratch folder("udp-echo-notify");
    std::optional<fake_manager> manager;
    manager.emplace((folder.path / "going").string());
    ASSERT_GT(fill_queue(manager->name), 0);
    const notify_socket_set variable(manager->name);
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    const pid_t pid = server.process.pid;
    expect_answered(server.port);
    const auto left = wait_for_room_left(pid);
    ASSERT_TRUE(left.has_value()) << "never seen waiting for room";
    manager.reset();
    // A datagram wakes it, should the manager's end not: its next try fails.
    expect_answered(server.port);
    EXPECT_TRUE(comes_true([&] { return sleeps_receiving(pid); }, *left / 2))
        << "the notice was kept after its send failed";
    expect_stopped_cleanly_after(server, 2);
}

// A server that cannot bind is not ready: the word comes after the bind, never before it.
TEST(ServerReadiness, SaysNothingWhenItCannotBind)
{
    running_server first = start_server(server_path);
    const stop_at_exit server_guard{first.process};
    const scratch folder("udp-echo-notify");
    const fake_manager manager((folder.path / "notify").string());
    const notify_socket_set variable(manager.name);
    const outcome second = run(server_path, {std::to_string(first.port)});
    EXPECT_EQ(second.err, bind_refused);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(manager.receive(milliseconds(0)), std::nullopt);
}

// Whatever NOTIFY_SOCKET holds, a server started by hand serves as without it, and writes
// nothing more; a relative name is not followed, since it would depend on the folder.
TEST(ServerReadiness, ServesAsUsualWhateverTheVariableHolds)
{
    const scratch folder("udp-echo-notify");
    const fake_manager relative_target((folder.path / "relative").string());
    const std::string relative = fs::relative(relative_target.name).string();
    ASSERT_NE(relative[0], '/');
    // A socket whose queue stays full: a send that waited for room would never serve.
    const fake_manager full((folder.path / "full").string());
    ASSERT_GT(fill_queue(full.name), 0);
    const std::string file = (folder.path / "file").string();
    {
        const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_NE(made, -1);
        close(made);
    }
    const struct {
        const char* why;
        std::string value;
        const fake_manager* must_stay_empty;
    } cases[] = {
        {"empty", "", nullptr},
        {"a lone at sign", "@", nullptr},
        {"a lone slash", "/", nullptr},
        {"relative", relative, &relative_target},
        {"no such socket", (folder.path / "none").string(), nullptr},
        {"no such folder", "/nonexistent-udp-echo/notify", nullptr},
        {"a plain file", file, nullptr},
        {"too long a path", "/" + std::string(200, 'p'), nullptr},
        {"too long an abstract name", "@" + std::string(200, 'a'), nullptr},
        {"a queue that is full", full.name, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const notify_socket_set variable(c.value);
        running_server server;
        try {
            server = start_server(server_path);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "NOTIFY_SOCKET " << c.why << ": " << e.what();
            continue;
        }
        const stop_at_exit server_guard{server.process};
        expect_answered(server.port);
        if (c.must_stay_empty != nullptr) {
            EXPECT_EQ(c.must_stay_empty->receive(milliseconds(0)), std::nullopt);
        }
        expect_stopped_cleanly(server);
    }
}

} // namespace
