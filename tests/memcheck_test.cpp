#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "endpoint.h"
#include "figures.h"
#include "messages.h"
#include "peer.h"
#include "skip.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string load_path = ECHO_LOAD_PATH;
const std::string client_path = CLIENT_PATH;

// Found by the configure step; empty when it found none.
const std::string valgrind_path = VALGRIND_PATH;

// A folder of the test's own for valgrind's logs, removed with its files at the end.
struct log_folder {
    std::string path;
    log_folder()
    {
        char name[] = "/tmp/memcheck.XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~log_folder()
    {
        std::filesystem::remove_all(path);
    }
};

// The figures of valgrind's closing summary, -1 where a line is missing.
struct summary {
    long errors = -1;
    long definitely_lost_bytes = -1;
};

long number_after(const std::string& log, const std::string& label)
{
    const auto at = log.find(label);
    if (at == std::string::npos)
        return -1;
    std::string digits;
    // Valgrind groups thousands with commas.
    for (auto i = at + label.size(); i < log.size(); ++i) {
        if (log[i] >= '0' && log[i] <= '9')
            digits += log[i];
        else if (log[i] != ',')
            break;
    }
    return digits.empty() ? -1 : std::stol(digits);
}

summary read_summary(const std::string& log)
{
    summary figures;
    figures.errors = number_after(log, "ERROR SUMMARY: ");
    // With no block left at exit valgrind prints no leak figures, only this.
    const bool none_left =
        log.find("All heap blocks were freed -- no leaks are possible") != std::string::npos;
    figures.definitely_lost_bytes = none_left ? 0 : number_after(log, "definitely lost: ");
    return figures;
}

// The figures a reader of the test's output wants to see, from a passing run as well.
void print_summary_lines(const std::string& program, const std::string& log)
{
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (line.find("ERROR SUMMARY") != std::string::npos ||
            line.find("definitely lost") != std::string::npos ||
            line.find("no leaks are possible") != std::string::npos)
            printf("%s: %s\n", program.c_str(), line.c_str());
}

// Reads the server's log while it runs, so a full pipe cannot stall it; the reader ends when the
// server does, which the guard forces on an early return.
struct whole_log_reader {
    explicit whole_log_reader(child& server)
        : process(server), reader([this] { text = read_all(process.out, milliseconds(120000)); })
    {
    }
    ~whole_log_reader()
    {
        if (process.pid != -1)
            kill(process.pid, SIGKILL);
        reader.join();
    }
    child& process;
    std::string text;
    std::thread reader;
};

class Memcheck : public testing::Test {
protected:
    void SetUp() override
    {
        // Valgrind cannot run a program built with AddressSanitizer.
        if (ECHO_SANITIZED)
            GTEST_SKIP() << "built with sanitizers, which valgrind cannot run";
        if (valgrind_path.empty())
            SKIP_OR_FAIL_IN_CI("valgrind is not installed");
        valgrind = valgrind_path;
    }

    std::vector<std::string> memcheck(const std::string& log) const
    {
        return {valgrind, "--error-exitcode=1", "--leak-check=full",
                "--errors-for-leak-kinds=definite", "--log-file=" + logs.path + "/" + log};
    }

    std::string report(const std::string& log) const
    {
        return read_file(logs.path + "/" + log);
    }

    std::string valgrind;
    log_folder logs;
};

TEST_F(Memcheck, ServerUnderLoadAndFullBatchesHasNoErrorsOrLeaks)
{
    server_options under_valgrind;
    under_valgrind.start.through = memcheck("server.log");
    running_server server = start_server(server_path, under_valgrind);
    const stop_at_exit server_guard{server.process};
    whole_log_reader drain(server.process);

    const outcome load =
        run(load_path, {"--port", std::to_string(server.port), "--senders", "4", "--count", "1000",
                        "--window", "4", "--timeout-ms", "5000"});
    EXPECT_EQ(load.status, 0) << load.out << load.err;
    printf("server under load: %s", load.out.c_str());
    auto values = figures(load.out);
    EXPECT_EQ(values["sent"], 4000) << load.out;
    EXPECT_EQ(values["wrong"], 0) << load.out;
    EXPECT_EQ(values["lost"], 0) << load.out;

    // Held stopped while they queue, these come in full batches and one more: every slot of the
    // batch is filled, answered and filled again.
    peer client = open_peer();
    const int burst = 65;
    while_stopped(server.process, [&] {
        for (int i = 0; i < burst; ++i)
            send_to(client, "burst " + std::to_string(i), server.port);
    });
    for (int i = 0; i < burst; ++i) {
        const auto answer = receive_from(client);
        ASSERT_TRUE(answer.has_value()) << "burst " << i;
        EXPECT_EQ(answer->payload, "burst " + std::to_string(i));
    }
    send_to(client, "after the load", server.port);
    const auto answer = receive_from(client);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, "after the load");
    close_peer(client);

    // A signal is the server's only way to end; SIGTERM lets valgrind write its summary.
    ASSERT_TRUE(send_signal(server, SIGTERM));
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
    const std::string log = report("server.log");
    const summary found = read_summary(log);
    EXPECT_EQ(found.errors, 0) << log;
    EXPECT_EQ(found.definitely_lost_bytes, 0) << log;
    print_summary_lines("server", log);
}

TEST_F(Memcheck, ClientExchangeHasNoErrorsOrLeaks)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    const struct {
        const char* name;
        const char* server;
        std::string input;
        std::string text;
    } cases[] = {
        {"hello", "127.0.0.1", "hello world\n", "hello"},
        {"empty input", "127.0.0.1", "", ""},
        {"1 MiB word", "127.0.0.1", std::string(1 << 20, 'w'), std::string(word_limit, 'w')},
        // The one lookup allocates inside the C library; its own one-time allocations may be
        // left as still reachable, but nothing may be lost.
        {"host name", "localhost", "named\n", "named"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = std::string("client ") + c.name + ".log";
        const outcome result = run_with(client_path, {c.server, std::to_string(server.port)},
                                        through(memcheck(log)), c.input);
        EXPECT_EQ(result.out, client_opening + echo_line(c.text));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0); // valgrind's --error-exitcode would make it 1
        const std::string report_text = report(log);
        const summary found = read_summary(report_text);
        EXPECT_EQ(found.errors, 0) << report_text;
        EXPECT_EQ(found.definitely_lost_bytes, 0) << report_text;
        print_summary_lines(std::string("client, ") + c.name, report_text);
    }
}

} // namespace
