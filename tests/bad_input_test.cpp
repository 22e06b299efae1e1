#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "peer.h"

namespace {

const std::string server_path = SERVER_PATH;

// What a table row names: the bytes in view, cut so a trace of a huge argument stays short.
std::string shown(const std::vector<std::string>& args)
{
    std::string all;
    for (const auto& arg : args)
        all += "[" + (arg.size() > 40 ? arg.substr(0, 40) + "...(" + std::to_string(arg.size()) +
                                            " bytes)"
                                      : arg) +
               "]";
    return all;
}

TEST(ServerBadInput, RefusesHostileCommandLinesExactly)
{
    const std::string range = "Port must be in range [10000, 12000]\n";
    const std::string long_name(100000, 'p');
    const struct {
        std::optional<std::string> name; // argv[0], when not the path
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {"", {"1", "2"}, "", "Usage:  <port>\n"},
        {long_name, {"1", "2"}, "", "Usage: " + long_name + " <port>\n"},
        {std::nullopt, {"", ""}, "", "Usage: " + server_path + " <port>\n"},
        {std::nullopt, {" "}, "Socket created!\n", range},
        {std::nullopt, {"\t\n\v\f\r"}, "Socket created!\n", range},
        {std::nullopt, {"+"}, "Socket created!\n", range},
        {std::nullopt, {"-"}, "Socket created!\n", range},
        {std::nullopt, {"-0"}, "Socket created!\n", range},
        {std::nullopt, {"+-10000"}, "Socket created!\n", range},
        {std::nullopt, {"--10000"}, "Socket created!\n", range},
        {std::nullopt, {"1e4"}, "Socket created!\n", range},
        {std::nullopt, {"1 0000"}, "Socket created!\n", range},
        {std::nullopt, {"x10000"}, "Socket created!\n", range},
        {std::nullopt, {"\xff\xfe" "10000"}, "Socket created!\n", range},
        {std::nullopt, {"\xef\xbc\x91\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90"},
         "Socket created!\n", range}, // full-width digits are not digits
        {std::nullopt, {"2147483647"}, "Socket created!\n", range},
        {std::nullopt, {"2147483648"}, "Socket created!\n", range},
        {std::nullopt, {"-2147483648"}, "Socket created!\n", range},
        {std::nullopt, {"4294967296"}, "Socket created!\n", range},  // 2^32 must not wrap to 0
        {std::nullopt, {"-4294957296"}, "Socket created!\n", range}, // nor -2^32 + 10000 to 10000
        {std::nullopt, {"75536"}, "Socket created!\n", range}, // 10000 + 2^16: range before bits
        {std::nullopt, {std::string(100000, '9')}, "Socket created!\n", range},
        {std::nullopt, {std::string(100000, '0') + "9999"}, "Socket created!\n", range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.name ? "name " + shown({*c.name}) + " " : "") + shown(c.args));
        const outcome result = c.name ? run_named(server_path, *c.name, c.args)
                                      : run(server_path, c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
    }
}

TEST(ServerBadInput, ReadsOddPortTextsAsTheirLeadingNumber)
{
    const struct {
        const char* name;
        std::string (*form)(const std::string& port);
    } cases[] = {
        {"white space around", [](const std::string& p) { return "\v\f\r\t\n " + p + " \n"; }},
        {"decimal point", [](const std::string& p) { return p + ".9"; }},
        {"binary after", [](const std::string& p) { return p + "\xff\x01"; }},
        {"sign and junk", [](const std::string& p) { return "+" + p + "-5"; }},
        {"100000 leading zeros", [](const std::string& p) { return std::string(100000, '0') + p; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        running_server server = start_server(server_path, false, {}, [&](int port) {
            asked = port;
            return c.form(std::to_string(port));
        });
        EXPECT_EQ(server.port, asked);
        EXPECT_EQ(server.out, "Socket created!\nBind Complete on " + std::to_string(asked) + "!\n");
        stop(server.process);
    }
}

} // namespace
