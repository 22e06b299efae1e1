#include "peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <random>
#include <sched.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// With port 0 the kernel picks a free port, and getsockname reads it back into the result. If bind
// fails, the peer's destructor closes the socket as the exception leaves.
peer open_peer(const char* address, int port)
{
    peer socket_of_test;
    socket_of_test.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_of_test.fd == -1)
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = inet_addr(address);
    self.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(socket_of_test.fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
        throw std::runtime_error(std::string("bind: ") + strerror(errno));
    socklen_t len = sizeof self;
    getsockname(socket_of_test.fd, reinterpret_cast<sockaddr*>(&self), &len);
    socket_of_test.port = ntohs(self.sin_port);
    return socket_of_test;
}

// Closes the socket held so far, then takes the other's and leaves -1 there, so that one
// descriptor never has two owners. Without the self check, a peer assigned to itself would close
// its own socket.
peer& peer::operator=(peer&& other) noexcept
{
    if (this != &other) {
        close_peer(*this);
        fd = other.fd;
        port = other.port;
        other.fd = -1;
    }
    return *this;
}

peer::~peer()
{
    close_peer(*this);
}

// May be called again on the same peer: -1 marks it closed. The destructor calls it even after a
// test has closed the peer, and by then the old number could belong to another descriptor.
void close_peer(peer& socket_of_test)
{
    if (socket_of_test.fd != -1)
        close(socket_of_test.fd);
    socket_of_test.fd = -1;
}

void send_to(const peer& from, const std::string& payload, int port, const char* address)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr(address);
    // An empty payload is a valid datagram: sendto returns 0, which equals its size, so nothing is
    // thrown.
    if (sendto(from.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(payload.size()))
        throw std::runtime_error(std::string("sendto: ") + strerror(errno));
}

std::optional<datagram> receive_from(const peer& at, milliseconds limit)
{
    // A server of the test's that has died will not answer: only what has come is taken.
    const auto deadline =
        std::chrono::steady_clock::now() + (watched_have_died() ? milliseconds(0) : limit);
    for (;;) {
        std::vector<pollfd> waiting{{at.fd, POLLIN, 0}};
        for (const int err : watched_errors())
            waiting.push_back({err, POLLIN, 0});
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = poll(waiting.data(), waiting.size(),
                               static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        if (waiting[0].revents != 0)
            break;
        // Nor will one that dies meanwhile: say so now.
        if (!watched_are_sound())
            return std::nullopt;
    }
    char bytes[65536];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got =
        recvfrom(at.fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0)
        return std::nullopt;
    return datagram{std::string(bytes, static_cast<std::size_t>(got)), inet_ntoa(from.sin_addr),
                    ntohs(from.sin_port)};
}

// Waits with full patience while fewer than at_least answers are in, then only for the quiet time.
// With at_least 3, the first three waits use patience and the fourth uses quiet, so a surplus
// answer is still caught without a long wait. Stops at at_most answers in any case.
std::vector<datagram> collect(const peer& at, long at_least, milliseconds quiet,
                              std::size_t at_most)
{
    std::vector<datagram> answers;
    while (answers.size() < at_most) {
        auto answer =
            receive_from(at, static_cast<long>(answers.size()) < at_least ? patience : quiet);
        if (!answer)
            break;
        answers.push_back(std::move(*answer));
    }
    return answers;
}

bool send_until_answered(const peer& client, const std::string& text, int port, long& sent)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + patience;
    const long failed = watched_failures();
    for (sent = 0; clock::now() < deadline && watched_failures() == failed;) {
        send_to(client, text, port);
        ++sent;
        const auto again = std::min(clock::now() + milliseconds(1000), deadline);
        for (auto now = clock::now(); now < again; now = clock::now()) {
            const auto answer = receive_from(client, std::chrono::ceil<milliseconds>(again - now));
            if (answer && answer->payload == text)
                return true;
            if (watched_failures() != failed)
                return false;
        }
    }
    return false;
}

bool send_until_answered(const peer& client, const std::string& text, int port)
{
    long sent = 0;
    return send_until_answered(client, text, port, sent);
}

namespace {

bool is_bound_by_number(int port)
{
    return std::find(std::begin(ports_bound_by_number), std::end(ports_bound_by_number), port) !=
           std::end(ports_bound_by_number);
}

} // namespace

bool send_signal(running_server& server, int signal)
{
    // Announced before the signal goes out, because the server may be gone as soon as kill
    // returns.
    expect_end(server.process);
    return kill(server.process.pid, signal) == 0;
}

// A log file is read anew from its start and replaces out, while a pipe yields only what has not
// been read yet, so that is appended.
std::string log_at_end(running_server& server)
{
    if (!server.log_path.empty())
        server.out = read_file(server.log_path);
    else if (server.process.out != -1)
        server.out += read_all(server.process.out);
    return server.out;
}

namespace {

// Reads what out holds past what the log reader has read, and fails the test on a line that is
// no record, once for each.
void read_records(running_server& server)
{
    log_reader& log = server.log;
    // A log read again from its file holds what was read before, and more.
    if (log.fed > server.out.size())
        log = log_reader{};
    const std::size_t reported = log.malformed;
    log.feed(std::string_view(server.out).substr(log.fed));
    if (log.malformed == reported)
        return;
    std::string lines;
    for (std::size_t i = reported; i < log.malformed_lines.size(); ++i)
        lines += log.malformed_lines[i];
    ADD_FAILURE() << "the server on port " << server.port << " logged " << log.malformed - reported
                  << " lines that are no record: " << lines;
}

// Ends early, false, once the log holds a line that is no record: the failure is reported, and
// no count or text waited for can be trusted after it. What the pipe holds is still read, so
// that a server with a broken log is not held up on it as well.
bool read_log_until(running_server& server, const std::function<bool()>& done, milliseconds limit)
{
    const auto seen = [&](const std::string&) {
        read_records(server);
        return server.log.malformed > 0 || done();
    };
    if (server.log_path.empty())
        (void)read_until(server.process.out, server.out, seen, limit);
    else
        (void)read_file_until(server.log_path, server.out, seen, limit);
    if (server.log.malformed > 0 && server.log_path.empty() && server.process.out != -1) {
        server.out += read_held(server.process.out);
        read_records(server);
    }
    return server.log.malformed == 0 && done();
}

} // namespace

std::vector<log_record> log_records(running_server& server, std::size_t from)
{
    read_records(server);
    const auto& records = server.log.records;
    if (from >= records.size())
        return {};
    return {records.begin() + static_cast<std::ptrdiff_t>(from), records.end()};
}

bool wait_for_records(running_server& server, std::size_t count, milliseconds limit)
{
    return read_log_until(
        server, [&] { return server.log.count >= count; }, limit);
}

bool wait_for_record(running_server& server, const std::string& text, std::size_t from,
                     milliseconds limit)
{
    return read_log_until(
        server,
        [&] {
            const auto& records = server.log.records;
            for (std::size_t i = from; i < records.size(); ++i)
                if (records[i].text == text)
                    return true;
            return false;
        },
        limit);
}

// Binds to the wildcard address, so a port held on a single local address counts as taken too. The
// answer holds only for that moment, since the probe is closed again; start_server tries anew if
// the port is lost meanwhile.
bool port_is_free(int port)
{
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    close(probe);
    return free;
}

int draw_server_port()
{
    thread_local std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> ports(lowest_server_port + 1, highest_server_port - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = ports(draw);
        // So that a test binding one of those by number never finds a sibling's server on it.
        if (!is_bound_by_number(port) && port_is_free(port))
            return port;
    }
    throw std::runtime_error("no free port inside the servers' range");
}

namespace {

constexpr const char* ports_lock_path = "/tmp/udp-echo-tests-fixed-ports.lock";

// Opened without O_CREAT when it is there: in a sticky /tmp, protected_regular refuses O_CREAT
// on another user's file, and the lock is shared by root and ordinary users alike.
int open_ports_lock()
{
    // Another process may create the file between the two opens. O_EXCL then fails with EEXIST,
    // and the next round opens the file that is now there.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int existing = open(ports_lock_path, O_RDONLY | O_CLOEXEC);
        if (existing != -1 || errno != ENOENT)
            return existing;
        const int made = open(ports_lock_path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (made != -1) {
            // Whatever the umask, every user must be able to open it for the lock.
            (void)fchmod(made, 0644);
            return made;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

} // namespace

ports_turn::ports_turn()
{
    lock = open_ports_lock();
    if (lock == -1)
        throw std::runtime_error(std::string(ports_lock_path) + ": " + strerror(errno));
    // Each holder keeps it a second or two; the bound only turns a stuck holder into a failure.
    const bool had =
        comes_true([&] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }, milliseconds(120000));
    if (!had) {
        close(lock);
        throw std::runtime_error(std::string("no turn on the fixed ports within two minutes: ") +
                                 ports_lock_path + " stays locked");
    }
}

ports_turn::~ports_turn()
{
    close(lock);
}

running_server start_server(const std::string& path, const server_options& options)
{
    const bool random = options.random;
    const bool chosen = !random && options.port != 0; // by the test: not retried
    const std::string& log_path = options.log_path;
    std::string through;
    for (const auto& word : options.start.through)
        through += (through.empty() ? " through " : " ") + word;
    for (int attempt = 0; attempt < (chosen ? 1 : 20); ++attempt) {
        const int port = random ? 0 : chosen ? options.port : draw_server_port();
        std::vector<std::string> args;
        if (!random)
            args.push_back(options.argument ? options.argument(port) : std::to_string(port));
        running_server server;
        spawn_options start = options.start;
        if (!log_path.empty())
            start.out_file = log_path;
        server.process = spawn_with(path, args, start);
        std::string& out = server.out;
        const auto announced = [](const std::string& seen) {
            return seen.find("!\n", seen.find("Bind Complete on ")) != std::string::npos;
        };
        if (log_path.empty())
            read_until(server.process.out, out, announced);
        else
            read_file_until(log_path, out, [&](const std::string& seen) {
                return announced(seen) || has_ended(server.process);
            });
        const auto at = out.find("Bind Complete on ");
        if (at != std::string::npos) {
            server.port = std::stoi(out.substr(at + 17));
            server.log_path = log_path;
            watch(server.process, "the server on port " + std::to_string(server.port) + through);
            return server;
        }
        // A server still running without having announced its port is a fault, not bad luck;
        // so is one that could not bind a port the test chose.
        if (wait_exit(server.process, milliseconds(2000)) != 1 || chosen) {
            const std::string err =
                server.process.err == -1 ? "" : read_all(server.process.err, milliseconds(1000));
            stop(server.process);
            throw std::runtime_error("the server" + through + " did not announce its port: " + out +
                                     err);
        }
        // Taken between the check and the bind, or drawn by a server started in the same second.
        stop(server.process);
        if (random)
            std::this_thread::sleep_for(milliseconds(1100));
    }
    throw std::runtime_error("no server could be started");
}

namespace {

// Does nothing when original is -1, and sets it to that once the thread is back.
void return_to(int& original)
{
    if (original == -1)
        return;
    // Staying behind would put every later test of this process in the wrong network.
    if (setns(original, CLONE_NEWNET) != 0)
        abort();
    close(original);
    original = -1;
}

} // namespace

// unshare moves only the calling thread, hence thread-self in the path; threads and programs it
// starts afterwards inherit the new namespace. Loopback is down in a new namespace, so it is
// brought up before the addresses are added.
private_network::private_network(const std::vector<std::string>& addresses)
{
    original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original == -1)
        throw std::runtime_error(std::string("open net namespace: ") + strerror(errno));
    if (unshare(CLONE_NEWNET) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        close(original);
        throw std::runtime_error(std::string("unshare: ") + strerror(error));
    }
    std::vector<std::vector<std::string>> commands{{"link", "set", "lo", "up"}};
    for (const auto& address : addresses)
        commands.push_back({"address", "add", address, "dev", "lo"});
    for (const auto& command : commands) {
        const outcome done = run(IP_PATH, command);
        if (done.status != 0) {
            // No destructor runs after a throw from here, so the thread is moved back by hand.
            return_to(original);
            throw std::runtime_error("ip " + command[0] + " " + command[2] + ": " + done.err);
        }
    }
}

// Must run on the thread that made the object, since setns moves only its caller.
private_network::~private_network()
{
    return_to(original);
}
