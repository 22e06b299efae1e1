#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "log_line.h"

namespace {

in_addr address_of(uint32_t host)
{
    in_addr address;
    address.s_addr = htonl(host);
    return address;
}

std::string dotted(in_addr address)
{
    // One byte more than the longest result, so that out[length] below can be read even when
    // length is dotted_size.
    char out[dotted_size + 1];
    memset(out, '#', sizeof out);
    const std::size_t length = format_dotted(out, address);
    EXPECT_LE(length, dotted_size);
    EXPECT_EQ(out[length], '#') << "wrote past its length";
    return std::string(out, length);
}

// inet_ntoa is the reference: every digit count in every position, each value in each octet.
TEST(DottedAddress, MatchesInetNtoa)
{
    const uint32_t edges[] = {0, 1, 9, 10, 99, 100, 199, 200, 255};
    for (uint32_t a : edges)
        for (uint32_t b : edges)
            for (uint32_t c : edges)
                for (uint32_t d : edges) {
                    const in_addr address = address_of(a << 24 | b << 16 | c << 8 | d);
                    ASSERT_EQ(dotted(address), inet_ntoa(address));
                }
    std::mt19937 draw(5);
    for (uint32_t value = 0; value < 256; ++value)
        for (int shift = 0; shift < 32; shift += 8) {
            // Clears the octet under test and keeps the drawn ones: with value 200 and shift 8 the
            // mask is 0xffff00ff and 0xc800 fills the gap, so the third number reads 200. The
            // fixed seed gives every run the same addresses.
            const uint32_t others = static_cast<uint32_t>(draw()) & ~(0xffu << shift);
            const in_addr address = address_of(others | value << shift);
            ASSERT_EQ(dotted(address), inet_ntoa(address));
        }
}

// The longest case fills the buffer exactly; ASan builds catch any write beyond it.
TEST(LogLine, HoldsTheTextInDisplayForm)
{
    const struct {
        const char* name;
        std::string text;
        uint32_t address;
        std::string line;
    } cases[] = {
        {"hello", "hello", 0x7f000001, "Received: 'hello' | Sender IP: '127.0.0.1'\n"},
        {"empty", "", 0x0a000002, "Received: '' | Sender IP: '10.0.0.2'\n"},
        {"quote, line break, percent, backslash", "it's\n%s%d\\", 0xc0a80101,
         "Received: 'it's\\x0a%s%d\\\\' | Sender IP: '192.168.1.1'\n"},
        {"forged line", "a\nReceived: b", 0x7f000001,
         "Received: 'a\\x0aReceived: b' | Sender IP: '127.0.0.1'\n"},
        {"high bytes", "\x80\xff\xfe", 0x00000000,
         "Received: '\\x80\\xff\\xfe' | Sender IP: '0.0.0.0'\n"},
        {"longest", std::string(text_size, 'x'), 0xffffffff,
         "Received: '" + std::string(text_size, 'x') + "' | Sender IP: '255.255.255.255'\n"},
        {"longest display form", std::string(text_size, '\x01'), 0xffffffff,
         [] {
             std::string line = "Received: '";
             for (std::size_t i = 0; i < text_size; ++i)
                 line += "\\x01";
             return line + "' | Sender IP: '255.255.255.255'\n";
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char line[log_line_size];
        memset(line, '#', sizeof line);
        const std::size_t length =
            format_log_line(line, c.text.data(), c.text.size(), address_of(c.address));
        ASSERT_LE(length, log_line_size);
        EXPECT_EQ(std::string(line, length), c.line);
        // The rest of the buffer must still be '#'. With length equal to log_line_size both
        // strings are empty. The ASSERT_LE above has to come first: a larger length would make the
        // subtraction wrap around.
        EXPECT_EQ(std::string(line + length, log_line_size - length),
                  std::string(log_line_size - length, '#'))
            << "wrote past its length";
    }
}

} // namespace
