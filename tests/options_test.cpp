#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "messages.h"
#include "spawn.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string client_path = CLIENT_PATH;

// Each program answers --help and --version alone before it opens a socket, so the output is
// exactly the text and nothing else; any other command line is read as before. The help's
// paragraph is for the reader and may be worded anew: what a user and help2man rely on is the
// usage line first (its operands are held to the manual page's SYNOPSIS in manual_test), some
// text after it, and a last newline.
TEST(StandardOptions, AnswerAloneAndLeaveOtherCommandLinesAsTheyWere)
{
    for (const std::string& path : {server_path, client_path}) {
        SCOPED_TRACE(path + " --help");
        const outcome help = run(path, {"--help"});
        const std::string operands = help_operands(help.out, path);
        EXPECT_EQ(operands.rfind(" ", 0), 0u) << help.out;
        const std::size_t usage_size = ("Usage: " + path + operands + "\n").size();
        EXPECT_GT(help.out.size(), usage_size + 1) << help.out;
        EXPECT_EQ(help.out.back(), '\n') << help.out;
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.status, 0);
    }

    const std::string server_usage =
        usage_error(help_operands(run(server_path, {"--help"}).out, server_path), server_path);
    const struct {
        std::string path;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {server_path, {"--version"}, "server " ECHO_VERSION "\n", "", 0},
        // The usage error keeps its own line, with the port required. The client's command
        // lines are in its own table (client_command_line_test).
        {server_path, {"--help", "10000"}, "", server_usage, 1},
        {server_path, {"10000", "--version"}, "", server_usage, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.args.empty() ? "" : " " + c.args[0]));
        const outcome result = run(c.path, c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.status);
    }
}

// Status 0 says the text was written: a full device, or a standard output closed before the
// program could put /dev/null in its place, must not pass for that.
TEST(StandardOptions, FailWhenTheirTextCannotBeWritten)
{
    const struct {
        std::string path;
        std::string option;
        std::string err;
    } cases[] = {
        {server_path, "--help", help_unprinted},
        {server_path, "--version", version_unprinted},
        {client_path, "--help", help_unprinted},
        {client_path, "--version", version_unprinted},
    };
    for (const auto& c : cases) {
        for (const bool closed : {false, true}) {
            SCOPED_TRACE(c.path + " " + c.option + (closed ? " >&-" : " >/dev/full"));
            spawn_options start;
            if (closed)
                start.closed = {1};
            else
                start.out_file = "/dev/full";
            child program = spawn_with(c.path, {c.option}, start);
            const stop_at_exit program_guard{program};
            EXPECT_EQ(read_all(program.err), c.err);
            EXPECT_EQ(wait_exit(program), 1);
        }
    }
}

// help2man takes the name and version from the first line of --version, and the synopsis from
// the line of --help that starts with "Usage:".
TEST(StandardOptions, ReadAsHelp2ManReadsThem)
{
    const std::regex name_version(R"(([^ ]+) +([^ ]+))");
    for (const auto& [path, name] : {std::pair{server_path, "server"}, {client_path, "client"}}) {
        SCOPED_TRACE(name);
        const std::string version = run(path, {"--version"}).out;
        const std::string first = version.substr(0, version.find('\n'));
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(first, parts, name_version)) << first;
        // As strings: a match compared with a literal prints the literal as a pointer.
        EXPECT_EQ(parts[1].str(), name);
        EXPECT_EQ(parts[2].str(), ECHO_VERSION);
        const std::string help = run(path, {"--help"}).out;
        EXPECT_EQ(help.rfind("Usage: " + path + " ", 0), 0u) << help;
    }
}

} // namespace
