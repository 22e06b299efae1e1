#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "figures.h"
#include "messages.h"
#include "peer.h"
#include "skip.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string load_path = ECHO_LOAD_PATH;

std::string log_path(const std::string& name)
{
    return testing::TempDir() + "stop_test_" + name + "_" + std::to_string(getpid()) + ".log";
}

// The log's lines after the two start-up lines.
long records_in(const std::string& log)
{
    return static_cast<long>(std::count(log.begin(), log.end(), '\n')) - 2;
}

// Answers that reach the peer: at least at_least, each within patience, then until none has come
// for a while. Called once the server has ended (or while it is held), when the caller knows
// from the log how many must come, so that only answers beyond those rest on the while.
long collect_answers(const peer& client, long at_least = 0)
{
    long answers = 0;
    while (answers < 100000 &&
           receive_from(client, answers < at_least ? patience : milliseconds(500)))
        ++answers;
    return answers;
}

// Sends text until its answer comes, again after each second without it: on a loaded loopback a
// datagram or its answer can be lost. Answers that carry another text are passed over. False if
// none came within patience; sent counts the datagrams sent, each of which may have reached the
// server.
bool exchange(const peer& client, const std::string& text, int port, long& sent)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + patience;
    for (sent = 0; clock::now() < deadline;) {
        send_to(client, text, port);
        ++sent;
        const auto again = std::min(clock::now() + milliseconds(1000), deadline);
        for (auto now = clock::now(); now < again; now = clock::now()) {
            const auto answer =
                receive_from(client, std::chrono::ceil<milliseconds>(again - now));
            if (answer && answer->payload == text)
                return true;
        }
    }
    return false;
}

bool exchange(const peer& client, const std::string& text, int port)
{
    long sent = 0;
    return exchange(client, text, port, sent);
}

std::string repeated(const std::string& line, long times)
{
    std::string lines;
    for (long i = 0; i < times; ++i)
        lines += line;
    return lines;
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
    return capacity > 0 && ioctl(server.process.out, FIONREAD, &held) == 0 &&
           held >= capacity / 2;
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
           std::to_string(held) + " of " +
           std::to_string(fcntl(server.process.out, F_GETPIPE_SZ));
}

// Until the server has taken the signal and is blocked in its log write again.
bool takes_while_blocked(const running_server& server, int signal)
{
    return comes_true(
        [&] { return !is_pending(server.process.pid, signal) && blocked_on_full_log(server); });
}

// Until the file holds at least size bytes.
bool grows_to(const std::string& path, std::uintmax_t size)
{
    return comes_true([&] {
        std::error_code failed;
        const std::uintmax_t now = std::filesystem::file_size(path, failed);
        return !failed && now >= size;
    });
}

// Once the server has ended, so has the load: it answered something, all of it right, and the
// log holds a whole line for every answer.
void expect_a_line_for_every_answer(child& load, const std::string& log_path, milliseconds wait)
{
    std::string result;
    read_until_contains(load.out, result, "\n", wait);
    EXPECT_EQ(wait_exit(load, wait), 0) << result;
    auto values = figures(result);
    EXPECT_GT(values["answered"], 0);
    EXPECT_EQ(values["wrong"], 0);
    const std::string log = read_file(log_path);
    (void)remove(log_path.c_str());
    EXPECT_EQ(static_cast<double>(records_in(log)), values["answered"]) << result;
    EXPECT_EQ(log.empty() ? '\0' : log.back(), '\n');
}

// The server started with options, its log on a file, answers one datagram, then ends by the
// signal within limit with that datagram's line written out.
void expect_a_ping_then_a_stop(const server_options& options, int signal, milliseconds limit)
{
    running_server server = start_server(server_path, options);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    long sent = 0;
    EXPECT_TRUE(exchange(client, "ping", server.port, sent)) << "no answer";
    close_peer(client);
    ASSERT_EQ(kill(server.process.pid, signal), 0);
    EXPECT_EQ(wait_exit(server.process, limit), 128 + signal);
    // A line for the ping answered, and for each sent again that reached the server too.
    const std::string log = read_file(options.log_path);
    const long lines = std::clamp(records_in(log), 1L, std::max(sent, 1L));
    EXPECT_EQ(log,
              "Socket created!\n" + bind_line(server.port) + repeated(log_line("ping"), lines));
    (void)remove(options.log_path.c_str());
}

// With its log on a file, the server holds lines in its buffer while it is busy; a stop must
// write them all out and still end by the signal, as the parent and the shell expect.
TEST(Stop, WritesOutEveryAnsweredLineWhenStoppedUnderLoad)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server_options to_file;
        to_file.log_path = log_path("load");
        running_server server = start_server(server_path, to_file);
        const stop_at_exit server_guard{server.process};
        child load = spawn(load_path, {"--port", std::to_string(server.port), "--senders", "4",
                                       "--window", "8", "--count", "1000000000", "--seconds", "2",
                                       "--timeout-ms", "2000", "--seed", std::to_string(round)});
        const stop_at_exit load_guard{load};
        // Stopped later in each round: once the log has grown by another 64 KiB.
        ASSERT_TRUE(grows_to(to_file.log_path, 65536u * static_cast<unsigned>(round + 1)))
            << "the log did not grow under load";
        ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
        EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
        // The senders go on until their time is up. A socket that takes their datagrams keeps
        // the system from answering each with ICMP port unreachable, whose budget is shared by
        // every test on the machine. A program that took the port meanwhile takes them instead.
        peer sink;
        try {
            sink = open_peer("127.0.0.1", server.port);
        } catch (const std::runtime_error&) {
        }

        expect_a_line_for_every_answer(load, to_file.log_path, milliseconds(30000));
        if (sink.fd != -1)
            close_peer(sink);
    }
}

// A burst and a signal at once: the signal lands while the server works through the burst or
// just as it goes idle, and either way every answer has its line.
TEST(Stop, WritesOutEveryAnsweredLineWhenStoppedAsItGoesIdle)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server_options to_file;
        to_file.log_path = log_path("idle");
        running_server server = start_server(server_path, to_file);
        const stop_at_exit server_guard{server.process};
        peer client = open_peer();
        for (int i = 0; i < round; ++i)
            send_to(client, "burst", server.port);
        ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
        EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
        const std::string log = read_file(to_file.log_path);
        (void)remove(to_file.log_path.c_str());
        const long answers = collect_answers(client, records_in(log));
        close_peer(client);
        EXPECT_EQ(records_in(log), answers);
    }
}

TEST(Stop, EndsByEachStopSignalWhenIdle)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        server_options to_file;
        to_file.log_path = log_path("signal");
        expect_a_ping_then_a_stop(to_file, signal, patience);
    }
}

// nohup's promise holds: a stop signal ignored when the server starts stays ignored.
TEST(Stop, KeepsASignalIgnoredAtStartIgnored)
{
    server_options under_nohup;
    under_nohup.wrapper = {"/usr/bin/nohup"};
    running_server server = start_server(server_path, under_nohup);
    const stop_at_exit server_guard{server.process};
    ASSERT_EQ(kill(server.process.pid, SIGHUP), 0);
    peer client = open_peer();
    EXPECT_TRUE(exchange(client, "still here", server.port)) << "no answer";
    close_peer(client);
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
}

// What fill_log_pipe saw.
struct filled_log {
    long answers = 0;     // answers that came
    long given_up_on = 0; // datagrams sent again for: lost on the way, or their answers lost
};

// Sends one datagram at a time, the next once the last is answered, until the server is blocked
// in a write to its log, a pipe nobody reads, that it has filled. One whose answer has not come
// within a second is sent again, so that a loss on a loaded loopback cannot stall the filling;
// it may have been logged. The last one sent may still be on its way.
filled_log fill_log_pipe(const running_server& server, const peer& client)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + 6 * patience;
    filled_log fill;
    for (long sent = 0; sent < 20000; ++sent) {
        send_to(client, "fill the pipe with a line of some length", server.port);
        const auto again = clock::now() + milliseconds(1000);
        bool answered = false;
        while (!(answered = receive_from(client, milliseconds(10)).has_value())) {
            if (blocked_on_full_log(server))
                return fill;
            if (clock::now() >= deadline) {
                ADD_FAILURE() << "the server neither answered nor blocked in its log write: "
                              << fill.answers << " answers, " << fill.given_up_on
                              << " given up on; " << log_write_state(server);
                return {};
            }
            if (clock::now() >= again)
                break;
        }
        if (answered)
            ++fill.answers;
        else
            ++fill.given_up_on;
    }
    ADD_FAILURE() << "the server kept answering with its log unread";
    return {};
}

// A signal that interrupts a blocked log write must not lose what the write held: once the
// reader reads again, every line comes out, and then the server ends by the signal.
TEST(Stop, LosesNoLineWhenStoppedWhileTheLogBlocks)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    const filled_log fill = fill_log_pipe(server, client);
    ASSERT_GT(fill.answers, 0);
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    ASSERT_TRUE(takes_while_blocked(server, SIGTERM));
    const std::string rest = read_all(server.process.out);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
    const std::string log = server.out + rest;
    const long lines = records_in(log);
    // Blocked in the log write of a datagram, the server answers it once the line is out;
    // blocked in the flush before an idle wait, it has answered everything it logged.
    const long late = collect_answers(client, lines - fill.answers - fill.given_up_on);
    close_peer(client);
    // Exact unless a datagram had to be sent again: its line is there if only its answer was
    // lost, and a late answer may be one of those.
    EXPECT_GE(lines, fill.answers + late);
    EXPECT_LE(lines, fill.answers + late + fill.given_up_on);
    EXPECT_LE(late, 1 + fill.given_up_on);
}

// A second signal while the log cannot be written out ends the server at once.
TEST(Stop, EndsAtOnceOnASecondSignalWhileTheLogBlocks)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    ASSERT_GT(fill_log_pipe(server, client).answers, 0);
    close_peer(client);
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    ASSERT_TRUE(takes_while_blocked(server, SIGTERM));
    int status = 0;
    EXPECT_EQ(waitpid(server.process.pid, &status, WNOHANG), 0)
        << "ended before its log was written out";
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
}

const std::string signal_start_path = SIGNAL_START_PATH;

// The mask or the ignored set that signal_start leaves, as a program it starts sees it: the
// proof that the tests below start the server as they say.
std::string status_field(const std::string& how, int signal, const std::string& field)
{
    const std::vector<std::string> args{how, std::to_string(signal), "/bin/grep", field,
                                        "/proc/self/status"};
    return run(signal_start_path, args).out;
}

std::string mask_line(const std::string& field, int signal)
{
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", 1ULL << (signal - 1));
    return field + ":\t" + hex + "\n";
}

// Some supervisors start their services with the stop signals blocked; the server must still end
// by each, with its log written out, and not only by SIGKILL.
TEST(Stop, EndsByEachStopSignalBlockedAtStart)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ASSERT_EQ(status_field("block", signal, "SigBlk"), mask_line("SigBlk", signal));
        server_options blocked;
        blocked.wrapper = {signal_start_path, "block", std::to_string(signal)};
        blocked.log_path = log_path("blocked");
        expect_a_ping_then_a_stop(blocked, signal, milliseconds(5000));
    }
}

// nohup's promise, for each of the three: ignored at start, the signal stays ignored, and the
// others still stop the server.
TEST(Stop, KeepsEachStopSignalIgnoredAtStartIgnored)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ASSERT_EQ(status_field("ignore", signal, "SigIgn"), mask_line("SigIgn", signal));
        server_options ignored;
        ignored.wrapper = {signal_start_path, "ignore", std::to_string(signal)};
        running_server server = start_server(server_path, ignored);
        const stop_at_exit server_guard{server.process};
        ASSERT_EQ(kill(server.process.pid, signal), 0);
        peer client = open_peer();
        EXPECT_TRUE(exchange(client, "still here", server.port)) << "no answer";
        close_peer(client);
        const int other = signal == SIGTERM ? SIGINT : SIGTERM;
        ASSERT_EQ(kill(server.process.pid, other), 0);
        EXPECT_EQ(wait_exit(server.process), 128 + other);
    }
}

// A log whose reader has gone (`server | head -c 1`) is a failed write, as on a full disk: its
// lines are lost and the echo goes on. Died of SIGPIPE, the server would answer at most the
// datagram whose line first met the closed pipe.
TEST(Stop, KeepsAnsweringOnceTheLogsReaderHasGone)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    close_fd(server.process.out);
    peer client = open_peer();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const std::string text = "after the reader left " + std::to_string(i);
        ASSERT_TRUE(exchange(client, text, server.port)) << "no answer";
    }
    close_peer(client);
    int status = 0;
    EXPECT_EQ(waitpid(server.process.pid, &status, WNOHANG), 0) << "it ended";
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
}

// Sends count datagrams of text to the server, held stopped, and waits until its socket holds
// them all (each takes the same room there), sending again those still missing after two seconds
// without one more: lost on the way. Returns how many it holds, or 0 if it did not come to hold
// count or dropped one for want of room.
long queue_burst(const peer& client, int port, const std::string& text, long count)
{
    const auto start = queue_of(port);
    if (!start || start->waiting != 0)
        return 0;
    send_to(client, text, port);
    long each = 0;
    if (!comes_true([&] { return (each = queue_of(port).value_or(socket_queue{}).waiting) > 0; }))
        return 0;
    for (long i = 1; i < count; ++i)
        send_to(client, text, port);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + patience;
    long last = 1;
    for (auto grew = clock::now(); clock::now() < deadline;) {
        const auto queue = queue_of(port);
        if (!queue || queue->drops != start->drops)
            return 0;
        const long held = queue->waiting / each;
        if (held >= count)
            return held;
        if (held != last) {
            last = held;
            grew = clock::now();
        } else if (clock::now() - grew > milliseconds(2000)) {
            for (long i = held; i < count; ++i)
                send_to(client, text, port);
            grew = clock::now();
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return 0;
}

// Fills the pipe of the process's standard output, through /proc, to the last byte; returns
// what it wrote there. The process's next write to it then blocks.
std::string fill_pipe_of(pid_t pid)
{
    const int fd = open(proc_file(pid, "fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return {};
    std::string filler;
    for (const std::size_t size : {std::size_t{4096}, std::size_t{1}}) {
        const std::string chunk(size, '.');
        while (filler.size() < (1u << 24) &&
               write(fd, chunk.data(), size) == static_cast<ssize_t>(size))
            filler += chunk;
    }
    const bool full = errno == EAGAIN;
    (void)close(fd);
    return full ? filler : std::string{};
}

// A busy server must stop without working through its queue. Stopped (SIGSTOP), the server is
// given a burst of several batches and a log pipe that is already full: it blocks in the log
// write of a later batch, one it took without waiting, with the rest of the burst still queued,
// and the stop comes there. A server that looked for the stop only when idle, or only in what
// its waiting receive took, would answer the whole burst.
TEST(Stop, StopsWithTheRestOfABurstStillQueued)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    constexpr long burst = 200;
    long queued = 0;
    std::string filler;
    while_stopped(server.process, [&] {
        filler = fill_pipe_of(server.process.pid);
        queued = queue_burst(client, server.port, "b", burst);
    });
    ASSERT_FALSE(filler.empty()) << "could not fill the server's log pipe";
    ASSERT_GE(queued, burst) << "the server's socket did not come to hold the burst";
    ASSERT_TRUE(comes_true([&] { return blocked_on_full_log(server); }))
        << "the server did not block in its log write";
    // A page, its output buffer for a pipe, holds about a hundred of its lines: more than a
    // batch, fewer than the burst. It blocks in a later batch, the answers of those before sent.
    const long before = collect_answers(client, 1);
    ASSERT_GT(before, 0) << "blocked in the batch that its waiting receive took";
    ASSERT_LT(before, queued) << "answered the whole burst before its log write blocked";
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    ASSERT_TRUE(takes_while_blocked(server, SIGTERM));
    const std::string rest = read_all(server.process.out);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
    ASSERT_EQ(rest.substr(0, filler.size()), filler);
    const std::string log = server.out + rest.substr(filler.size());
    const long lines = records_in(log);
    EXPECT_EQ(log, "Socket created!\n" + bind_line(server.port) + repeated(log_line("b"), lines));
    EXPECT_EQ(before + collect_answers(client, lines - before), lines);
    close_peer(client);
    EXPECT_LT(lines, queued) << "it worked through its queue after the stop";
}

// What the receive that sees the stop took is neither logged nor answered. Stopped (SIGSTOP) with
// the stop signal and two batches waiting, the server takes the signal before its receive
// returns with them.
TEST(Stop, AnswersNothingTakenByTheReceiveThatSawTheStop)
{
    server_options to_file;
    to_file.log_path = log_path("queued");
    running_server server = start_server(server_path, to_file);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    constexpr long burst = 64;
    long queued = 0;
    bool pending = false;
    while_stopped(server.process, [&] {
        queued = queue_burst(client, server.port, "b", burst);
        pending = kill(server.process.pid, SIGTERM) == 0 && is_pending(server.process.pid, SIGTERM);
    });
    ASSERT_GE(queued, burst) << "the server's socket did not come to hold the burst";
    ASSERT_TRUE(pending);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
    EXPECT_EQ(collect_answers(client), 0);
    close_peer(client);
    EXPECT_EQ(read_file(to_file.log_path), "Socket created!\n" + bind_line(server.port));
    (void)remove(to_file.log_path.c_str());
}

// A log file at its size limit (`ulimit -f`) is a failed write (EFBIG), as on a full disk: its
// lines are lost and the echo goes on. Died of SIGXFSZ, the server would answer only until its
// log first met the limit: 300 lines outgrow both the limit and any buffer the C library holds.
TEST(Stop, KeepsAnsweringOnceTheLogFileIsAtItsSizeLimit)
{
    const std::string prlimit_path = "/usr/bin/prlimit";
    if (access(prlimit_path.c_str(), X_OK) != 0)
        SKIP_OR_FAIL_IN_CI(prlimit_path << " is missing");
    constexpr std::size_t limit = 1024;
    server_options limited;
    limited.wrapper = {prlimit_path, "--fsize=" + std::to_string(limit)};
    limited.log_path = log_path("limit");
    running_server server = start_server(server_path, limited);
    const stop_at_exit server_guard{server.process};
    std::string lines = "Socket created!\n" + bind_line(server.port);
    peer client = open_peer();
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        const std::string text = "a line towards the file size limit " + std::to_string(i);
        send_to(client, text, server.port);
        const auto answer = receive_from(client, milliseconds(3000));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, text);
        lines += log_line(text);
    }
    close_peer(client);
    int status = 0;
    EXPECT_EQ(waitpid(server.process.pid, &status, WNOHANG), 0) << "it ended";
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
    // The limit was met: the file holds what fitted, whole lines up to a cut one.
    EXPECT_EQ(read_file(limited.log_path), lines.substr(0, limit));
    (void)remove(limited.log_path.c_str());
}

} // namespace
