#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "batch.h"
#include "figures.h"
#include "load.h"
#include "log_output.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "scratch.h"
#include "skip.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string load_path = ECHO_LOAD_PATH;

// A whole log read as records; a line past the opening that is no record fails the test.
log_reader read_log(const std::string& log)
{
    log_reader reader;
    reader.feed(log);
    std::string malformed;
    for (const std::string& line : reader.malformed_lines)
        malformed += line;
    EXPECT_EQ(reader.malformed, 0u) << "lines that are no record: " << malformed;
    return reader;
}

long records_in(const std::string& log)
{
    return static_cast<long>(read_log(log).count);
}

std::vector<std::string> repeated(const std::string& text, long times)
{
    return std::vector<std::string>(static_cast<std::size_t>(std::max(times, 0L)), text);
}

// The bytes of the line a server logs for a datagram of text from 127.0.0.1, as a server of its
// own logs it: what a limit on the log's bytes holds is counted in these.
std::size_t line_size_of(const std::string& text)
{
    const scratch_file file{"line.log"};
    server_options to_file;
    to_file.log_path = file.path;
    running_server server = start_server(server_path, to_file);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    EXPECT_TRUE(send_until_answered(client, text, server.port)) << "no answer";
    EXPECT_TRUE(wait_for_records(server, 1));
    const std::size_t opening = opening_of(server.log).size();
    const std::size_t logged = server.out.size();
    EXPECT_EQ(log_records(server).size(), 1u) << "sent again, logged twice";
    return logged - opening;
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
void expect_a_line_for_every_answer(child& load, running_server& server, milliseconds wait)
{
    const outcome result = finish_load(load, wait);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    auto values = figures(result.out);
    EXPECT_GT(values["answered"], 0);
    EXPECT_EQ(values["wrong"], 0);
    const log_reader log = read_log(log_at_end(server));
    EXPECT_EQ(static_cast<double>(log.count), values["answered"]) << result.out;
    EXPECT_EQ(log.rest, "") << "a line cut short";
}

// The server started with options, its log on a file, answers one datagram, then ends by the
// signal within limit with that datagram's line written out.
void expect_a_ping_then_a_stop(const server_options& options, int signal, milliseconds limit)
{
    running_server server = start_server(server_path, options);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    long sent = 0;
    EXPECT_TRUE(send_until_answered(client, "ping", server.port, sent)) << "no answer";
    close_peer(client);
    ASSERT_TRUE(send_signal(server, signal));
    EXPECT_EQ(wait_exit(server.process, limit), killed_by(signal));
    // A line for the ping answered, and for each sent again that reached the server too.
    const log_reader log = read_log(log_at_end(server));
    const long lines = std::clamp(static_cast<long>(log.count), 1L, std::max(sent, 1L));
    EXPECT_EQ(opening_of(log), server_opening(server.port));
    EXPECT_EQ(texts(log.records), repeated("ping", lines));
    EXPECT_EQ(log.rest, "");
}

// With its log on a file, the server holds lines in its buffer while it is busy; a stop must
// write them all out and still end by the signal, as the parent and the shell expect.
TEST(Stop, WritesOutEveryAnsweredLineWhenStoppedUnderLoad)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server_options to_file;
        const scratch_file load_log{"load.log"};
        to_file.log_path = load_log.path;
        running_server server = start_server(server_path, to_file);
        const stop_at_exit server_guard{server.process};
        load_options asked;
        asked.port = server.port;
        asked.senders = 4;
        asked.window = 8;
        asked.count = 1000000000;
        asked.seconds = 2;
        asked.timeout_ms = 2000;
        asked.seed = round;
        child load = start_load(load_path, asked);
        const stop_at_exit load_guard{load};
        // Stopped later in each round: once the log has grown by another 64 KiB.
        ASSERT_TRUE(grows_to(to_file.log_path, 65536u * static_cast<unsigned>(round + 1)))
            << "the log did not grow under load";
        ASSERT_TRUE(send_signal(server, SIGTERM));
        EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
        // The senders go on until their time is up. A socket that takes their datagrams keeps
        // the system from answering each with ICMP port unreachable, whose budget is shared by
        // every test on the machine. A program that took the port meanwhile takes them instead.
        peer sink;
        try {
            sink = open_peer("127.0.0.1", server.port);
        } catch (const std::runtime_error&) {
        }

        expect_a_line_for_every_answer(load, server, milliseconds(30000));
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
        const scratch_file idle_log{"idle.log"};
        to_file.log_path = idle_log.path;
        running_server server = start_server(server_path, to_file);
        const stop_at_exit server_guard{server.process};
        peer client = open_peer();
        for (int i = 0; i < round; ++i)
            send_to(client, "burst", server.port);
        ASSERT_TRUE(send_signal(server, SIGTERM));
        ASSERT_EQ(wait_exit(server.process), killed_by(SIGTERM));
        const std::string log = log_at_end(server);
        const long answers = static_cast<long>(collect(client, records_in(log)).size());
        close_peer(client);
        ASSERT_EQ(records_in(log), answers);
    }
}

// Each stop signal ends the server, idle, with its log written out; so it does where a
// supervisor started it with that signal blocked (some do), and not only by SIGKILL.
TEST(Stop, EndsByEachStopSignalWhenIdleBlockedAtStartOrNot)
{
    for (const bool blocked : {false, true}) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + (blocked ? ", blocked at start" : ""));
            server_options options;
            if (blocked)
                options.start.blocked = {signal};
            const scratch_file log{"signal.log"};
            options.log_path = log.path;
            expect_a_ping_then_a_stop(options, signal, blocked ? milliseconds(5000) : patience);
        }
    }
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
            if (watched_have_died())
                return {};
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
    ASSERT_TRUE(send_signal(server, SIGTERM));
    ASSERT_TRUE(takes_while_blocked(server, SIGTERM));
    const std::string log = log_at_end(server);
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
    const long lines = records_in(log);
    // Blocked in the log write of a datagram, the server answers it once the line is out;
    // blocked in the flush before an idle wait, it has answered everything it logged.
    const long late =
        static_cast<long>(collect(client, lines - fill.answers - fill.given_up_on).size());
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
    ASSERT_TRUE(send_signal(server, SIGTERM));
    ASSERT_TRUE(takes_while_blocked(server, SIGTERM));
    int status = 0;
    EXPECT_EQ(waitpid(server.process.pid, &status, WNOHANG), 0)
        << "ended before its log was written out";
    ASSERT_TRUE(send_signal(server, SIGTERM));
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
}

// nohup's promise (SIGHUP), and a shell's trap's, for each of the three: ignored at start, the
// signal stays ignored, and the others still stop the server.
TEST(Stop, KeepsEachStopSignalIgnoredAtStartIgnored)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        server_options ignored;
        ignored.start.ignored = {signal};
        running_server server = start_server(server_path, ignored);
        const stop_at_exit server_guard{server.process};
        ASSERT_TRUE(send_signal(server, signal));
        peer client = open_peer();
        EXPECT_TRUE(send_until_answered(client, "still here", server.port)) << "no answer";
        close_peer(client);
        const int other = signal == SIGTERM ? SIGINT : SIGTERM;
        ASSERT_TRUE(send_signal(server, other));
        EXPECT_EQ(wait_exit(server.process), killed_by(other));
    }
}

// A log that cannot be written is a failed write, as on a full disk: its lines are lost, the echo
// goes on, and a stop still ends the server by its signal. Died of the signal such a write raises
// (SIGPIPE for a reader gone, as `server | head -c 1`; SIGXFSZ for a file at its size limit, as
// `ulimit -f`), the server would answer only until its log first failed: 300 lines outgrow both
// the limit and any buffer the C library holds.
TEST(Stop, KeepsAnsweringOnceItsLogCannotBeWritten)
{
    constexpr std::size_t limit = 1024;
    const scratch_file limit_log{"limit.log"};
    const struct {
        const char* name;
        int rounds;
        bool reader_gone;                 // its log a pipe whose read end the test closes
        std::optional<std::size_t> limit; // its log a file with this size limit
    } cases[] = {
        {"its reader gone (EPIPE)", 20, true, std::nullopt},
        {"a file at its size limit (EFBIG)", 300, false, limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_options options;
        if (c.limit) {
            options.start.file_size_limit = *c.limit;
            options.log_path = limit_log.path;
        }
        running_server server = start_server(server_path, options);
        const stop_at_exit server_guard{server.process};
        if (c.reader_gone)
            close_fd(server.process.out);
        std::vector<std::string> lines;
        long resent = 0;
        peer client = open_peer();
        for (int i = 0; i < c.rounds; ++i) {
            SCOPED_TRACE(i);
            const std::string text =
                std::string("a log that cannot be written ") + std::to_string(i);
            long sent = 0;
            ASSERT_TRUE(send_until_answered(client, text, server.port, sent)) << "no answer";
            resent += sent - 1;
            lines.push_back(text);
        }
        close_peer(client);
        EXPECT_FALSE(has_ended(server.process)) << "it ended";
        ASSERT_TRUE(send_signal(server, SIGTERM));
        EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
        // The limit was met: the file holds what fitted, whole lines up to a cut one. A datagram
        // sent again may have a line twice, so only a run that sent none knows the lines.
        if (c.limit && resent == 0) {
            const std::string log = log_at_end(server);
            EXPECT_EQ(log.size(), *c.limit);
            log_reader read;
            read.feed(log);
            EXPECT_EQ(opening_of(read), server_opening(server.port));
            ASSERT_LT(read.count, lines.size());
            lines.resize(read.count);
            EXPECT_EQ(texts(read.records), lines);
            // The cut line is the start of the next one's.
            EXPECT_EQ(read.malformed, 0u) << read.malformed_lines.front();
            EXPECT_NE(read.rest, "");
        }
    }
}

// The texts the cut-line tests send, all of one length.
std::string numbered(int i)
{
    char name[16];
    (void)snprintf(name, sizeof name, "m%06d", i);
    return name;
}

// Sends numbered(1) to numbered(last), each once answered, calling make_room once after the one
// numbered full; stops the server, and checks its log: each line that of a text sent, whole and
// in the order sent (one sent again may have two), those up to kept and those after full all
// there.
void expect_whole_lines(running_server& server, int kept, int full, int last,
                        const std::function<void()>& make_room)
{
    peer client = open_peer();
    for (int i = 1; i <= last; ++i) {
        SCOPED_TRACE(numbered(i));
        ASSERT_TRUE(send_until_answered(client, numbered(i), server.port)) << "no answer";
        if (i == full)
            make_room();
    }
    close_peer(client);
    ASSERT_TRUE(send_signal(server, SIGTERM));
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
    const log_reader log = read_log(log_at_end(server));
    ASSERT_EQ(opening_of(log), server_opening(server.port));
    EXPECT_EQ(log.rest, "") << "a line cut short";
    std::vector<int> logged;
    for (const log_record& record : log.records) {
        int i = 0;
        const bool numbered_text = sscanf(record.text.c_str(), "m%d", &i) == 1 &&
                                   record.text == numbered(i) && record.address == "127.0.0.1";
        EXPECT_TRUE(numbered_text) << "not a text sent: " << record;
        logged.push_back(i);
    }
    EXPECT_TRUE(std::is_sorted(logged.begin(), logged.end()));
    for (int i = 1; i <= last; ++i) {
        if (i <= kept || i > full) {
            EXPECT_TRUE(std::count(logged.begin(), logged.end(), i) > 0) << numbered(i) << " lost";
        }
    }
}

// A write that fails part way cuts a line; the lines that come while the log has no room are
// lost, but once it has room again each line is whole and on a line of its own. Here the file
// size limit falls 6 bytes into the 38th line; after 60 lines the test raises it (prlimit, the
// soft limit only) and 10 more come.
TEST(ServerLog, WritesWholeLinesOnceItHasRoomAgainAfterTheFileSizeLimit)
{
    const scratch_file limited_log{"limited.log"};
    server_options options;
    options.log_path = limited_log.path;
    // Every drawn port has five digits, so every opening has this length.
    const std::size_t limit = server_opening(10001).size() + 37 * line_size_of(numbered(1)) + 6;
    options.start.file_size_limit = limit;
    running_server server = start_server(server_path, options);
    const stop_at_exit server_guard{server.process};
    expect_whole_lines(server, 37, 60, 70, [&] {
        rlimit room{};
        ASSERT_EQ(prlimit(server.process.pid, RLIMIT_FSIZE, nullptr, &room), 0);
        ASSERT_EQ(room.rlim_cur, limit);
        room.rlim_cur = room.rlim_max;
        ASSERT_EQ(prlimit(server.process.pid, RLIMIT_FSIZE, &room, nullptr), 0) << strerror(errno);
    });
}

// A tmpfs mounted, in a mount namespace of the test's own, on a scratch folder; unmounted at
// scope end. The namespace stays the test program's: only the mount goes.
struct small_file_system {
    std::string path;
    std::string refusal; // why it could not be had, or empty
    explicit small_file_system(const std::string& at) : path(at)
    {
        if (unshare(CLONE_NEWNS) != 0)
            refusal = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
            refusal = std::string("making / a slave: ") + strerror(errno);
        else if (mount("udp-echo-full", path.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            refusal = std::string("mounting a tmpfs: ") + strerror(errno);
    }
    ~small_file_system()
    {
        if (refusal.empty())
            (void)umount2(path.c_str(), MNT_DETACH);
    }
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;
};

// The same on a full disk (ENOSPC): once the server has written its opening, a file fills the
// rest of a small file system; its log's page takes lines until it is full, cutting the one that
// crosses its end, 200 more come and are lost, the file is emptied and 10 more come.
TEST(ServerLog, WritesWholeLinesOnceItHasRoomAgainOnAFullDisk)
{
    SKIP_UNLESS_ROOT("mounting a small file system needs root");
    const scratch folder("udp-echo-full");
    const small_file_system disk(folder.path.string());
    if (!disk.refusal.empty())
        SKIP_OR_FAIL_IN_CI(disk.refusal);
    server_options options;
    options.log_path = (folder.path / "server.log").string();
    running_server server = start_server(server_path, options);
    const stop_at_exit server_guard{server.process};
    const std::string filler_path = (folder.path / "filler").string();
    const int filler = open(filler_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_NE(filler, -1) << strerror(errno);
    const std::string page(4096, '.');
    for (int pages = 0; pages < 64 && write(filler, page.data(), page.size()) > 0; ++pages) {
    }
    EXPECT_EQ(errno, ENOSPC);
    // The log's page holds these whole lines after the opening, and cuts the next one.
    const std::size_t line = line_size_of(numbered(1));
    const int kept = static_cast<int>((4096 - server.out.size()) / line);
    ASSERT_NE((4096 - server.out.size()) % line, 0u) << "no line crosses the page's end";
    expect_whole_lines(server, kept, kept + 200, kept + 210,
                       [&] { EXPECT_EQ(ftruncate(filler, 0), 0) << strerror(errno); });
    (void)close(filler);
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
    const long before = static_cast<long>(collect(client, 1).size());
    ASSERT_GT(before, 0) << "blocked in the batch that its waiting receive took";
    ASSERT_LT(before, queued) << "answered the whole burst before its log write blocked";
    ASSERT_TRUE(send_signal(server, SIGTERM));
    ASSERT_TRUE(takes_while_blocked(server, SIGTERM));
    const std::string rest = read_all(server.process.out);
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
    ASSERT_EQ(rest.substr(0, filler.size()), filler);
    const log_reader log = read_log(server.out + rest.substr(filler.size()));
    const long lines = static_cast<long>(log.count);
    EXPECT_EQ(opening_of(log), server_opening(server.port));
    EXPECT_EQ(texts(log.records), repeated("b", lines));
    EXPECT_EQ(log.rest, "");
    EXPECT_EQ(before + static_cast<long>(collect(client, lines - before).size()), lines);
    close_peer(client);
    EXPECT_LT(lines, queued) << "it worked through its queue after the stop";
}

// What the receive that sees the stop took is neither logged nor answered. Stopped (SIGSTOP) with
// the stop signal and two batches waiting, the server takes the signal before its receive
// returns with them.
TEST(Stop, AnswersNothingTakenByTheReceiveThatSawTheStop)
{
    server_options to_file;
    const scratch_file queued_log{"queued.log"};
    to_file.log_path = queued_log.path;
    running_server server = start_server(server_path, to_file);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    constexpr long burst = 64;
    long queued = 0;
    bool pending = false;
    while_stopped(server.process, [&] {
        queued = queue_burst(client, server.port, "b", burst);
        pending = send_signal(server, SIGTERM) && is_pending(server.process.pid, SIGTERM);
    });
    ASSERT_GE(queued, burst) << "the server's socket did not come to hold the burst";
    ASSERT_TRUE(pending);
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
    EXPECT_EQ(static_cast<long>(collect(client).size()), 0);
    close_peer(client);
    const log_reader log = read_log(log_at_end(server));
    EXPECT_EQ(opening_of(log), server_opening(server.port));
    EXPECT_EQ(log.count, 0u);
    EXPECT_EQ(log.rest, "");
}

// A server whose log is a pipe with a non-blocking write end, as some supervisors and runtimes
// hand it over, that nobody reads yet.
running_server start_on_nonblocking_pipe()
{
    server_options nonblocking;
    nonblocking.start.nonblocking_out = true;
    running_server server = start_server(server_path, nonblocking);
    const long flags = status_flags_of(server.process.pid, 1);
    EXPECT_NE(flags, -1);
    EXPECT_NE(flags & O_NONBLOCK, 0) << "standard output is blocking";
    return server;
}

// Sends one datagram at a time, each with a text of its own, the next once the last is answered,
// until one is not answered while the server sleeps in a poll (its line waits for room in the
// pipe), or the log holds twice what the pipe and a buffer can hold. Returns the texts answered;
// fails the test when the answers did not stop so. Never more than one waits for its answer, so
// the server writes each line alone: a late answer on a busy machine must not let datagrams
// gather into one write of several lines, which would leave more of each page of the pipe empty.
std::vector<std::string> answered_until_the_log_is_full(const running_server& server,
                                                        const peer& client)
{
    const long capacity = fcntl(server.process.out, F_GETPIPE_SZ);
    EXPECT_GT(capacity, 0);
    const long frame = static_cast<long>(line_size_of(""));
    std::vector<std::string> answered;
    for (long logged = 0, i = 0; logged < 2 * (capacity + 4096); ++i) {
        const std::string text = "a line for a slow reader " + std::to_string(i);
        send_to(client, text, server.port);
        logged += frame + static_cast<long>(text.size());
        std::optional<datagram> answer;
        bool waits_for_room = false;
        const bool settled = comes_true([&] {
            answer = receive_from(client, milliseconds(200));
            waits_for_room = !answer && sleeps_in_poll(server.process.pid);
            return answer || waits_for_room;
        });
        if (waits_for_room)
            return answered;
        if (!settled) {
            ADD_FAILURE() << text << ": neither answered nor waiting for room in the log";
            return answered;
        }
        EXPECT_EQ(answer->payload, text);
        answered.push_back(answer->payload);
    }
    ADD_FAILURE() << "the answers did not wait for the log: " << answered.size() << " answered";
    return answered;
}

// Until the signal has been taken and the server sleeps in its poll again.
bool taken_while_waiting_for_room(const running_server& server, int signal)
{
    return comes_true([&] {
        return !is_pending(server.process.pid, signal) && sleeps_in_poll(server.process.pid);
    });
}

// The echo waits for the log as on a blocking pipe: the answers stop while the pipe is full, every
// answered datagram has its line once the reader reads, and a stop signal then writes out the
// whole log before the server ends by it.
TEST(Stop, LosesNoLineToASlowReaderOfANonBlockingPipe)
{
    running_server server = start_on_nonblocking_pipe();
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    std::vector<std::string> answered = answered_until_the_log_is_full(server, client);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(send_signal(server, SIGTERM));
    ASSERT_TRUE(taken_while_waiting_for_room(server, SIGTERM));
    EXPECT_FALSE(has_ended(server.process)) << "ended before its log was written out";
    const std::string log = log_at_end(server);
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
    // The datagram whose line waited for room is answered once the line is written.
    for (const datagram& late : collect(client))
        answered.push_back(late.payload);
    const log_reader read = read_log(log);
    ASSERT_EQ(opening_of(read), server_opening(server.port));
    EXPECT_EQ(read.rest, "");
    // A datagram whose answer was lost on the way has its line too, after those answered.
    std::vector<std::string> logged = texts(read.records);
    ASSERT_GE(logged.size(), answered.size()) << answered.size() << " answered";
    logged.resize(answered.size());
    EXPECT_EQ(logged, answered) << answered.size() << " answered, " << read.count
                                << " lines logged";
    // Each line goes in whole or not at all, and one that does not fit the pipe's last page
    // starts a new one: each of its pages may be short by up to a line, well under PIPE_BUF.
    EXPECT_GT(static_cast<long>(log.size()), fcntl(server.process.out, F_GETPIPE_SZ) - PIPE_BUF)
        << "the log never filled the pipe";
}

// A server whose standard output is a non-blocking pipe that is full when it starts, once bound.
running_server start_on_full_pipe()
{
    spawn_options full;
    full.nonblocking_out = true;
    full.full_out = true;
    for (int attempt = 0; attempt < 5; ++attempt) {
        running_server server;
        server.port = draw_server_port();
        server.process = spawn_with(server_path, {std::to_string(server.port)}, full);
        const pid_t pid = server.process.pid;
        // Another program may take the port first; the server then ends (bind refused).
        if (comes_true([&] { return has_ended(server.process) || holds_port(pid, server.port); }) &&
            !has_ended(server.process)) {
            watch(server.process, "the server on port " + std::to_string(server.port));
            return server;
        }
        stop(server.process);
    }
    throw std::runtime_error("no server came to hold its port");
}

// The bytes the pipe held before the server wrote, read off the front of the log.
std::string after_filler(const std::string& log)
{
    return log.substr(std::min(log.find_first_not_of('.'), log.size()));
}

// Its opening lines come first once the pipe drains, before the line of a datagram that came
// meanwhile.
TEST(Stop, WritesTheOpeningLinesFirstOnAPipeFullAtStart)
{
    running_server server = start_on_full_pipe();
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    send_to(client, "early", server.port);
    std::string log;
    log_reader read;
    read_until(server.process.out, log, [&](const std::string& seen) {
        read = log_reader{};
        read.feed(after_filler(seen));
        return read.count + read.malformed > 0;
    });
    EXPECT_EQ(opening_of(read), server_opening(server.port));
    EXPECT_EQ(texts(read.records), std::vector<std::string>({"early"}));
    EXPECT_EQ(read.malformed, 0u) << after_filler(log);
    const auto answer = receive_from(client);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, "early");
}

// A stop while the server waits to write its opening lines: they come once the reader reads, and
// then the server ends by the signal.
TEST(Stop, LosesNoOpeningLineWhenStoppedWhileThePipeIsFullAtStart)
{
    running_server server = start_on_full_pipe();
    const stop_at_exit server_guard{server.process};
    ASSERT_TRUE(comes_true([&] { return sleeps_in_poll(server.process.pid); }))
        << "it does not wait for room to write its opening lines";
    ASSERT_TRUE(send_signal(server, SIGTERM));
    EXPECT_TRUE(taken_while_waiting_for_room(server, SIGTERM))
        << "the signal ended its wait for room";
    const std::string log = log_at_end(server);
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
    EXPECT_EQ(after_filler(log), server_opening(server.port));
}

// A second stop signal ends the server at once while its log waits for room.
TEST(Stop, EndsAtOnceOnASecondSignalWhileANonBlockingLogPipeIsFull)
{
    running_server server = start_on_nonblocking_pipe();
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    (void)answered_until_the_log_is_full(server, client);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(send_signal(server, SIGTERM));
    ASSERT_TRUE(taken_while_waiting_for_room(server, SIGTERM));
    ASSERT_FALSE(has_ended(server.process)) << "ended before its log was written out";
    ASSERT_TRUE(send_signal(server, SIGTERM));
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
}

// A stop that comes while a log write blocks in the middle of a batch ends the server there: the
// datagrams after that one in its batch are neither logged nor answered. Lines of one length fill
// the log's buffer at the same datagram of a burst in every run, and the buffer's write is the one
// that blocks on the pipe filled beforehand; the text is chosen so that this datagram has others
// after it in its batch. A server that looked for the stop only before a batch's first datagram
// would log and answer the rest of that batch.
TEST(Stop, AnswersNothingAfterTheDatagramWhoseLogWriteSawTheStop)
{
    std::string text = "b";
    long blocked_at = 0; // in the burst, the datagram whose line the blocked write holds
    long place = 0;      // its place in its batch
    const std::size_t frame = line_size_of("");
    for (; text.size() < 64; text += 'b') {
        blocked_at = static_cast<long>(log_buffer_size / (frame + text.size()));
        place = blocked_at % static_cast<long>(batch_size);
        if (place > 0 && place + 1 < static_cast<long>(batch_size))
            break;
    }
    ASSERT_LT(text.size(), 64u) << "no text puts the blocked write inside a batch";
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    const long burst = blocked_at + 2 * static_cast<long>(batch_size);
    long queued = 0;
    std::string filler;
    while_stopped(server.process, [&] {
        filler = fill_pipe_of(server.process.pid);
        queued = queue_burst(client, server.port, text, burst);
    });
    ASSERT_FALSE(filler.empty()) << "could not fill the server's log pipe";
    ASSERT_GE(queued, burst) << "the server's socket did not come to hold the burst";
    ASSERT_TRUE(comes_true([&] { return blocked_on_full_log(server); }))
        << "the server did not block in its log write";
    // The batches before the blocked one are answered, and nothing of the blocked one yet.
    const long before = blocked_at - place;
    ASSERT_EQ(static_cast<long>(collect(client, before).size()), before)
        << "the log write did not block where its buffer fills";
    ASSERT_TRUE(send_signal(server, SIGTERM));
    ASSERT_TRUE(takes_while_blocked(server, SIGTERM));
    const std::string rest = read_all(server.process.out);
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
    ASSERT_EQ(rest.substr(0, filler.size()), filler);
    const log_reader log = read_log(server.out + rest.substr(filler.size()));
    const long lines = static_cast<long>(log.count);
    EXPECT_EQ(opening_of(log), server_opening(server.port));
    EXPECT_EQ(texts(log.records), repeated(text, lines));
    EXPECT_EQ(log.rest, "");
    EXPECT_EQ(lines, blocked_at + 1) << "logged past the datagram whose log write saw the stop";
    EXPECT_EQ(static_cast<long>(collect(client, place + 1).size()), place + 1)
        << "answered past the datagram whose log write saw the stop";
}

} // namespace
