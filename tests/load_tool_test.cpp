#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "figures.h"
#include "peer.h"

namespace {

const std::string load_path = ECHO_LOAD_PATH;

// A stand-in server that answers each datagram through answer(), so the tool's checks can be
// shown to catch what a faulty server does.
template <typename Answer>
void serve_until(peer& socket_of_test, std::atomic<bool>& done, Answer answer)
{
    for (long n = 0; !done && n < 1000000; ++n) {
        const auto got = receive_from(socket_of_test, milliseconds(50));
        if (!got)
            continue;
        const auto reply = answer(n, got->payload);
        if (reply)
            send_to(socket_of_test, *reply, got->port);
    }
}

std::string correct_echo(const std::string& payload)
{
    return payload.substr(0, std::min(payload.find('\0'), text_size));
}

TEST(LoadTool, TellsCorrectLostAndWrongAnswersApart)
{
    const std::string past_the_cut = std::to_string(text_size * 3 / 2);
    const struct {
        const char* name;
        std::optional<std::string> (*answer)(long, const std::string&);
        std::string max_size;
        int status;
        bool some_lost;
        bool some_wrong;
    } cases[] = {
        {"correct",
         [](long, const std::string& p) -> std::optional<std::string> { return correct_echo(p); },
         past_the_cut, 0, false, false},
        {"every tenth dropped",
         [](long n, const std::string& p) -> std::optional<std::string> {
             if (n % 10 == 9)
                 return std::nullopt;
             return correct_echo(p);
         },
         past_the_cut, 0, true, false},
        {"not cut at the zero byte",
         [](long, const std::string& p) -> std::optional<std::string> {
             return p.substr(0, text_size);
         },
         past_the_cut, 1, false, true},
        // Stalls past the timeout: the answers held up come late, and short payloads must be
        // told late by their tag as surely as long ones.
        {"correct but slow now and then",
         [](long n, const std::string& p) -> std::optional<std::string> {
             if (n % 100 == 50)
                 std::this_thread::sleep_for(milliseconds(400));
             return correct_echo(p);
         },
         "8", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer fake = open_peer();
        std::atomic<bool> done{false};
        std::thread server([&] { serve_until(fake, done, c.answer); });
        const outcome result =
            run(load_path, {"--port", std::to_string(fake.port), "--count", "500", "--window", "4",
                            "--timeout-ms", "300", "--max-size", c.max_size});
        done = true;
        server.join();
        close_peer(fake);
        EXPECT_EQ(result.status, c.status) << result.err;
        auto values = figures(result.out);
        EXPECT_EQ(values["sent"], 500);
        EXPECT_EQ(values["lost"] > 0, c.some_lost) << result.out;
        EXPECT_EQ(values["wrong"] > 0, c.some_wrong) << result.out;
        if (!c.some_lost && !c.some_wrong) {
            EXPECT_EQ(values["answered"], 500);
        }
    }
}

// Left to its defaults, the tool sends payloads past the cut as well as short of it, so that the
// load and soak tests, which leave the sizes to it, drive the server's cut too.
TEST(LoadTool, DefaultSizesRunPastTheCut)
{
    peer fake = open_peer();
    std::atomic<bool> done{false};
    std::size_t longest = 0;
    std::thread server([&] {
        serve_until(fake, done, [&](long, const std::string& p) -> std::optional<std::string> {
            longest = std::max(longest, p.size());
            return correct_echo(p);
        });
    });
    const outcome result =
        run(load_path, {"--port", std::to_string(fake.port), "--count", "500", "--window", "4"});
    done = true;
    server.join();
    close_peer(fake);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_GT(longest, text_size) << "the longest payload of a default run";
}

// Printable payloads are words that any log shows as their own bytes, and their sequence tags
// still read back: an answer that comes twice is late the second time, not wrong.
TEST(LoadTool, PrintablePayloadsAreWordsWhoseTagsReadBack)
{
    std::string word_bytes;
    for (char c = '!'; c <= '~'; ++c) {
        if (c != '\\')
            word_bytes += c;
    }
    peer fake = open_peer();
    std::atomic<bool> done{false};
    std::vector<std::string> payloads;
    std::thread server([&] {
        for (long n = 0; !done && n < 1000000; ++n) {
            const auto got = receive_from(fake, milliseconds(50));
            if (!got)
                continue;
            payloads.push_back(got->payload);
            send_to(fake, got->payload, got->port);
            send_to(fake, got->payload, got->port);
        }
    });
    const outcome result =
        run(load_path, {"--port", std::to_string(fake.port), "--count", "500", "--window", "4",
                        "--min-size", "4", "--max-size", "64", "--printable"});
    done = true;
    server.join();
    close_peer(fake);
    EXPECT_EQ(result.status, 0) << result.err;
    auto values = figures(result.out);
    EXPECT_EQ(values["answered"], 500) << result.out;
    EXPECT_EQ(values["wrong"], 0) << result.out;
    ASSERT_EQ(payloads.size(), 500u);
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload);
        EXPECT_GE(payload.size(), 4u);
        EXPECT_LE(payload.size(), 64u);
        EXPECT_EQ(payload.find_first_not_of(word_bytes), std::string::npos);
    }
}

// SIGINT (or SIGTERM) ends a run early: the senders stop sending, take what is in flight, and
// the figures so far come out as at the end, so a test can stop a load set to outlast it.
TEST(LoadTool, EndsEarlyOnSigintWithTheFiguresSoFar)
{
    peer fake = open_peer();
    std::atomic<bool> done{false};
    std::thread server([&] {
        serve_until(fake, done, [](long, const std::string& p) -> std::optional<std::string> {
            return correct_echo(p);
        });
    });
    child load =
        spawn(load_path, {"--port", std::to_string(fake.port), "--senders", "3", "--window", "4",
                          "--count", "1000000000", "--seconds", "60", "--timeout-ms", "1000"});
    const stop_at_exit load_guard{load};
    std::this_thread::sleep_for(milliseconds(300));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(load.pid, SIGINT), 0);
    std::string out;
    read_until_contains(load.out, out, "\n");
    const int status = wait_exit(load);
    const auto took = std::chrono::steady_clock::now() - asked;
    done = true;
    server.join();
    close_peer(fake);
    EXPECT_EQ(status, 0) << read_all(load.err, milliseconds(100));
    EXPECT_LT(took, std::chrono::seconds(3));
    auto values = figures(out);
    EXPECT_GT(values["answered"], 0) << out;
    EXPECT_EQ(values["wrong"], 0) << out;
    EXPECT_EQ(values["lost"], 0) << out;
    EXPECT_EQ(values["sent"], values["answered"]) << out;
    EXPECT_LT(values["seconds"], 5) << out;
}

// What a newcomer types first: --help is the usage on standard output and status 0; a command
// line the tool cannot take is the problem and the same synopsis on standard error, status 2.
TEST(LoadTool, HelpIsUsageOnStandardOutputAndBadCommandLinesAreStatusTwo)
{
    const std::string synopsis =
        "usage: echo_load --port P [--address A] [--senders N] [--window W] [--count C]\n"
        "                 [--seconds S] [--min-size B] [--max-size B] [--seed X]\n"
        "                 [--timeout-ms T] [--avoid-byte V] [--printable]\n";
    const outcome asked = run(load_path, {"--help"});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.err, "");
    EXPECT_EQ(asked.out.substr(0, synopsis.size()), synopsis);
    EXPECT_NE(asked.out.find("--count C "), std::string::npos) << asked.out;

    const struct {
        std::vector<std::string> args;
        const char* problem;
    } cases[] = {
        {{}, "--port is required"},
        {{"--port", "9", "--bogus", "1"}, "unknown flag --bogus"},
        {{"--port"}, "missing value after --port"},
        {{"--port", "nine"}, "bad value for --port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        const outcome result = run(load_path, c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "echo_load: " + std::string(c.problem) + "\n" + synopsis);
    }
}

// --seconds alone bounds a run by the time only: it runs on well past the 10000 datagrams a
// sender sends when neither is given (which a local echo answers in well under the time), and
// ends soon after the time is up. A --count given still ends a run of --seconds first.
TEST(LoadTool, SecondsAloneRunsForThoseSecondsWhateverTheCount)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool counted;
    } cases[] = {
        {"--seconds alone", {"--seconds", "3"}, false},
        {"--seconds with --count", {"--seconds", "60", "--count", "500"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer fake = open_peer();
        std::atomic<bool> done{false};
        std::thread server([&] {
            serve_until(fake, done, [](long, const std::string& p) -> std::optional<std::string> {
                return correct_echo(p);
            });
        });
        std::vector<std::string> args = {
            "--port", std::to_string(fake.port), "--window", "16", "--max-size", "64"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const outcome result = run(load_path, args, "", milliseconds(30000));
        done = true;
        server.join();
        close_peer(fake);
        EXPECT_EQ(result.status, 0) << result.err;
        auto values = figures(result.out);
        EXPECT_EQ(values["wrong"], 0) << result.out;
        if (c.counted) {
            EXPECT_EQ(values["sent"], 500) << result.out;
            EXPECT_LT(values["seconds"], 30) << result.out;
        } else {
            EXPECT_GT(values["sent"], 10000) << result.out;
            EXPECT_GE(values["seconds"], 2.9) << result.out;
            EXPECT_LT(values["seconds"], 10) << result.out;
        }
    }
}

// echo_load's run against a fake echo that answers each payload as answer does (nothing for no
// answer), on the fake's port; what the fake got, in order, goes to payloads.
outcome load_against(const std::function<std::optional<std::string>(const std::string&)>& answer,
                     const std::vector<std::string>& args, std::vector<std::string>& payloads)
{
    peer fake = open_peer();
    std::atomic<bool> done{false};
    std::thread server([&] {
        serve_until(fake, done, [&](long, const std::string& p) {
            payloads.push_back(p);
            return answer(p);
        });
    });
    std::vector<std::string> all{"--port", std::to_string(fake.port)};
    all.insert(all.end(), args.begin(), args.end());
    const outcome result = run(load_path, all, "", milliseconds(60000));
    done = true;
    server.join();
    close_peer(fake);
    return result;
}

// The sequence number in a payload's tag: its first four bytes, digits 1..255 from the lowest,
// as echo_load writes them when no byte is avoided.
std::uint64_t sequence_of(const std::string& payload)
{
    std::uint64_t sequence = 0;
    for (std::size_t i = 4; i-- > 0;)
        sequence = sequence * 255 + static_cast<unsigned char>(payload.at(i)) - 1;
    return sequence;
}

// A datagram left unanswered is lost when a later one's answer comes, long before any timeout:
// each one counts, alone or several in a row within the window, and none of the others does.
TEST(LoadTool, CountsEachDatagramLostBeforeALaterAnswer)
{
    const struct {
        const char* name;
        bool (*dropped)(std::uint64_t sequence);
        int lost;
    } cases[] = {
        {"one in ten", [](std::uint64_t n) { return n % 10 == 3; }, 50},
        {"three in a row, one in twenty",
         [](std::uint64_t n) { return n % 20 >= 5 && n % 20 <= 7; }, 75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> payloads;
        // The timeout outlasts the run, so only the later answers can tell a datagram lost.
        const outcome result = load_against(
            [&](const std::string& p) -> std::optional<std::string> {
                if (p.size() < 4 || c.dropped(sequence_of(p)))
                    return std::nullopt;
                return correct_echo(p);
            },
            {"--count", "500", "--window", "4", "--timeout-ms", "60000"}, payloads);
        EXPECT_EQ(result.status, 0) << result.err;
        auto values = figures(result.out);
        EXPECT_EQ(values["sent"], 500) << result.out;
        EXPECT_EQ(values["lost"], c.lost) << result.out;
        EXPECT_EQ(values["answered"], 500 - c.lost) << result.out;
        EXPECT_EQ(values["wrong"], 0) << result.out;
    }
}

// --avoid-byte V keeps V out of every payload, tag and body alike, and only V: every other byte
// value still comes, zero included, and every answer still reads back right.
TEST(LoadTool, AvoidByteKeepsOnlyThatByteOutOfThePayloads)
{
    for (const int avoided : {1, 10, 255}) {
        SCOPED_TRACE(avoided);
        std::vector<std::string> payloads;
        const outcome result = load_against(
            [](const std::string& p) -> std::optional<std::string> { return correct_echo(p); },
            {"--count", "500", "--window", "4", "--avoid-byte", std::to_string(avoided)}, payloads);
        EXPECT_EQ(result.status, 0) << result.err;
        auto values = figures(result.out);
        EXPECT_EQ(values["answered"], 500) << result.out;
        EXPECT_EQ(values["wrong"], 0) << result.out;
        ASSERT_EQ(payloads.size(), 500u);
        std::set<int> seen;
        int with_avoided = 0;
        for (const std::string& payload : payloads) {
            for (const char byte : payload)
                seen.insert(static_cast<unsigned char>(byte));
            with_avoided += payload.find(static_cast<char>(avoided)) != std::string::npos;
        }
        EXPECT_EQ(with_avoided, 0);
        std::set<int> wanted;
        for (int value = 0; value < 256; ++value) {
            if (value != avoided)
                wanted.insert(value);
        }
        EXPECT_EQ(seen, wanted);
    }
}

} // namespace
