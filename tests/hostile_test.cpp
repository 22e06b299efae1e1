#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "peer.h"

namespace {

const std::string server_path = SERVER_PATH;

std::string log_line(const std::string& text, const std::string& address = "127.0.0.1")
{
    return "Received: '" + text + "' | Sender IP: '" + address + "'\n";
}

// Forged datagrams queued before and after each real one: dropping them must neither cost a real
// sender its answer nor send that answer anywhere else, and none of them reaches the log.
TEST(HostileServer, ServesOthersWhileForgedAt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "forging a source address needs a raw socket, which needs root";
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    const int own = server.port;
    const int forged_ports[] = {own, 7, 19, 53, 123, 1023};
    peer client = open_peer();
    std::string expected = server.out;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const std::string text = "real " + std::to_string(round);
        for (const int from : forged_ports)
            send_forged(from, own, "forged before " + std::to_string(from));
        send_to(client, text, own);
        for (const int from : forged_ports)
            send_forged(from, own, "forged after " + std::to_string(from));
        const auto answer = receive_from(client);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, text);
        expected += log_line(text);
    }
    // Nothing else may have come to the real sender.
    const auto extra = receive_from(client, milliseconds(200));
    EXPECT_FALSE(extra.has_value()) << extra->payload;
    std::string out = server.out;
    read_until(server.process.out, out,
               [&](const std::string& seen) { return seen.size() >= expected.size(); });
    EXPECT_EQ(out, expected);
    close_peer(client);
}

} // namespace
