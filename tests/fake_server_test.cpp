#include <gtest/gtest.h>
#include <string>

#include "fake_server.h"

namespace {

// A placeholder left in, or filled in wrong, would turn a row meant to reach the fake server
// into one that is refused for another reason, and the row would pass for the wrong one.
TEST(FakeServer, FillsInThePortInEachPlaceholder)
{
    const struct {
        std::string text;
        std::string filled;
    } cases[] = {
        {"{port}", "10001"},           {"--{port}", "--10001"},
        {" +{port}xyz", " +10001xyz"}, {"{port}.{port}", "10001.10001"},
        {"{port+2^16}", "75537"},      {"-{2^32-port}", "-4294957295"},
        {"{2^32+port}", "4294977297"}, {"127.0.0.1", "127.0.0.1"},
        {"{PORT}", "{PORT}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(with_port(c.text, 10001), c.filled);
    }
}

} // namespace
