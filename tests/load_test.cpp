#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "figures.h"
#include "load.h"
#include "peer.h"
#include "scratch.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string load_path = ECHO_LOAD_PATH;

const std::string record_start = "Received: '";
const std::string record_end = "' | Sender IP: '127.0.0.1'";

std::vector<std::string> lines_of(const std::string& log)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = log.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(log.substr(from, at - from));
    if (from < log.size())
        lines.push_back(log.substr(from));
    return lines;
}

// A log record holds the text in display form: no zero byte, no line break, at most four bytes
// for each of the 256 that a receive keeps.
bool is_record(const std::string& line)
{
    const std::size_t frame = record_start.size() + record_end.size();
    return line.size() >= frame && line.size() <= frame + 4 * 256 &&
           line.compare(0, record_start.size(), record_start) == 0 &&
           line.compare(line.size() - record_end.size(), record_end.size(), record_end) == 0 &&
           line.find('\0') == std::string::npos;
}

// Every datagram the server logs is exactly one line of the file, whatever its random bytes,
// line breaks, zero bytes and payloads over 256 bytes included.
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

    const std::string last = record_start + "still here" + record_end + "\n";
    std::string log;
    EXPECT_TRUE(read_file_until(log_path, log, [&](const std::string& seen) {
        return seen.size() >= last.size() &&
               seen.compare(seen.size() - last.size(), last.size(), last) == 0;
    }));
    stop(server.process);
    close_peer(client);

    const std::vector<std::string> lines = lines_of(log);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Socket created!");
    EXPECT_EQ(lines[1], "Bind Complete on " + std::to_string(server.port) + "!");
    std::size_t records = 0, malformed = 0;
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        if (is_record(lines[i]))
            ++records;
        else
            ++malformed;
    }
    EXPECT_EQ(malformed, 0u);
    EXPECT_EQ(static_cast<double>(records), values["answered"]);
    EXPECT_EQ(log.back(), '\n');
}

} // namespace
