#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "figures.h"
#include "load.h"
#include "peer.h"
#include "proc.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string load_path = ECHO_LOAD_PATH;

// Reads a server's log as it comes, keeping only its count of records and the last, so that a
// log of millions of lines neither fills memory nor stalls the server on a full pipe. Ends when
// the last record holds the text wanted.
struct log_tally {
    std::string wanted;
    std::atomic<bool> reached{false};
    std::atomic<bool> done{false};
    log_reader log;
};

void drain(int fd, log_tally& tally)
{
    char chunk[65536];
    while (!tally.done && !tally.reached) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 50) != 1)
            continue;
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return;
        tally.log.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
        tally.reached = tally.log.last && tally.log.last->text == tally.wanted;
    }
}

// Eight senders for about 30 seconds: nothing wrong, almost nothing lost, no memory growth.
TEST(Soak, ServerKeepsUpForThirtySecondsWithoutGrowing)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    log_tally log;
    log.wanted = "still here";
    log.log.keep = false;
    log.log.feed(server.out); // the opening, which start_server has read
    std::thread reader([&] { drain(server.process.out, log); });

    load_options asked;
    asked.port = server.port;
    asked.senders = 8;
    asked.count = 1000000000000;
    asked.seconds = 30;
    child load = start_load(load_path, asked);
    const stop_at_exit load_guard{load};
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long first = rss_anon_kb(server.process.pid);
    const outcome finished = finish_load(load, milliseconds(120000));
    const std::string& result = finished.out;
    const long after = rss_anon_kb(server.process.pid);
    printf("%sserver RssAnon after 1 s: %ld kB, after the soak: %ld kB\n", result.c_str(), first,
           after);

    EXPECT_EQ(finished.status, 0) << finished.err;
    auto values = figures(result);
    const double sent = values["sent"];
    EXPECT_GT(sent, 0);
    EXPECT_EQ(values["wrong"], 0);
    EXPECT_LT(values["lost"], sent * 0.001);
    EXPECT_GT(first, 0);
    // Growth is the fault; memory given back is none.
    EXPECT_LE(after, first + first / 10);

    peer client = open_peer();
    send_to(client, "still here", server.port);
    const auto answer = receive_from(client);
    EXPECT_EQ(answer.has_value() ? answer->payload : "(no answer)", "still here");

    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!log.reached && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    log.done = true;
    reader.join();
    stop(server.process);
    close_peer(client);
    EXPECT_TRUE(log.reached) << "the log did not end with the last datagram's record";
    EXPECT_EQ(log.log.malformed, 0u) << log.log.malformed_lines[0];

    // A lost datagram may have been logged before its answer went missing, so the log holds at
    // least one record per answer and at most one per datagram sent.
    // Less the record of "still here".
    const auto records = log.log.count - 1;
    EXPECT_GE(static_cast<double>(records), values["answered"]);
    EXPECT_LE(static_cast<double>(records), sent);
}

} // namespace
