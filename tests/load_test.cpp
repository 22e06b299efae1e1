#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "figures.h"
#include "load.h"
#include "messages.h"
#include "peer.h"
#include "scratch.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string load_path = ECHO_LOAD_PATH;

// Every datagram the server logs is exactly one line of the file, whatever its random bytes,
// line breaks, zero bytes and payloads past the cut included.
TEST(Load, ServerAnswersEveryDatagramAndLogsEachOnce)
{
    const scratch_file log_file{"load.log"};
    const std::string& log_path = log_file.path;
    server_options to_file;
    to_file.log_path = log_path;
    running_server server = start_server(server_path, to_file);
    const stop_at_exit server_guard{server.process};
    // A timeout this long turns "lost" into "never answered" rather than "answered late".
    load_options asked;
    asked.port = server.port;
    asked.senders = 4;
    asked.window = 8;
    asked.count = 2500;
    asked.timeout_ms = 5000;
    const outcome load = run_load(load_path, asked, milliseconds(120000));
    printf("%s", load.out.c_str());
    EXPECT_EQ(load.status, 0) << load.err;
    auto values = figures(load.out);
    EXPECT_EQ(values["sent"], 10000);
    EXPECT_EQ(values["answered"], 10000);
    EXPECT_EQ(values["wrong"], 0);
    EXPECT_EQ(values["lost"], 0);

    peer client = open_peer();
    send_to(client, "still here", server.port);
    const auto answer = receive_from(client);
    EXPECT_EQ(answer.has_value() ? answer->payload : "(no answer)", "still here");

    EXPECT_TRUE(wait_for_record(server, "still here"));
    stop(server.process);
    close_peer(client);

    // A record holds the text in display form: no zero byte, no line break, whatever was sent.
    const std::vector<log_record> records = log_records(server);
    EXPECT_EQ(server.log.opening,
              (std::vector<std::string>{socket_created, bind_line(server.port)}));
    EXPECT_EQ(server.log.malformed, 0u);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().text, "still here");
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const log_record& r) { return r.address == "127.0.0.1"; }),
              static_cast<std::ptrdiff_t>(records.size()));
    EXPECT_EQ(static_cast<double>(records.size() - 1), values["answered"]);
    EXPECT_EQ(server.log.rest, "") << "the log ends inside a line";
}

} // namespace
