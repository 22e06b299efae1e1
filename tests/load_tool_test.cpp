#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    return payload.substr(0, std::min(payload.find('\0'), std::size_t{256}));
}

TEST(LoadTool, TellsCorrectLostAndWrongAnswersApart)
{
    const struct {
        const char* name;
        std::optional<std::string> (*answer)(long, const std::string&);
        int status;
        bool some_lost;
        bool some_wrong;
    } cases[] = {
        {"correct", [](long, const std::string& p) -> std::optional<std::string> {
             return correct_echo(p);
         }, 0, false, false},
        {"every tenth dropped", [](long n, const std::string& p) -> std::optional<std::string> {
             if (n % 10 == 9)
                 return std::nullopt;
             return correct_echo(p);
         }, 0, true, false},
        {"not cut at the zero byte", [](long, const std::string& p) -> std::optional<std::string> {
             return p.substr(0, 256);
         }, 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer fake = open_peer();
        std::atomic<bool> done{false};
        std::thread server([&] { serve_until(fake, done, c.answer); });
        const outcome result = run(load_path, {"--port", std::to_string(fake.port), "--count",
                                               "500", "--window", "4", "--timeout-ms", "300"});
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

} // namespace
