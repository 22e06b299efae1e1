#ifndef ECHO_TESTS_PORT_TEXTS_H
#define ECHO_TESTS_PORT_TEXTS_H

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "ports.h"

// "{port}" in text replaced by port, "{port+2^16}" by port + 65536, and "{2^32-port}" and
// "{2^32+port}" by numbers that a reader wrapping at 32 bits would take for it.
inline std::string with_port(std::string text, int port)
{
    constexpr long long two_to_16 = 1LL << 16;
    constexpr long long two_to_32 = 1LL << 32;
    const std::pair<std::string, long long> names[] = {{"{port}", port},
                                                       {"{port+2^16}", port + two_to_16},
                                                       {"{2^32-port}", two_to_32 - port},
                                                       {"{2^32+port}", two_to_32 + port}};
    for (const auto& [name, value] : names)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
            text.replace(at, name.size(), std::to_string(value));
    return text;
}

// Texts given as a port, and the number each is read as, the way atoi reads one: white space
// and one sign before the digits, anything after them left, and a value past INT_MIN or INT_MAX
// held at it. In a text, "{port}" and its kin (see with_port) stand for a port a test picks;
// where the number read is that port, of_port is set and value is what is added to it. Each
// program's table takes these rows and adds its own verdict on the number.
struct port_text_case {
    const char* name;
    std::string text;
    long long value;
    bool of_port = false;
};

inline long long value_at(const port_text_case& c, int port)
{
    return c.of_port ? port + c.value : c.value;
}

inline const std::vector<port_text_case> port_text_cases = {
    {"a port", std::to_string(lowest_server_port), lowest_server_port},
    {"the top of the range", std::to_string(highest_server_port), highest_server_port},
    {"just below the range", std::to_string(lowest_server_port - 1), lowest_server_port - 1},
    {"just above the range", std::to_string(highest_server_port + 1), highest_server_port + 1},
    {"65535", "65535", 65535},
    {"white space before", "  " + std::to_string(highest_server_port), highest_server_port},
    {"every white space before", "\t\n\v\f\r7", 7},
    {"a plus sign", "+" + std::to_string(highest_server_port), highest_server_port},
    {"minus one", "-1", -1},
    {"minus a port", "-" + std::to_string(lowest_server_port), -lowest_server_port},
    {"junk after", std::to_string(lowest_server_port) + "xyz", lowest_server_port},
    {"a leading zero", "0" + std::to_string(lowest_server_port), lowest_server_port},
    {"leading zeros", "00000000000000000000010001", 10001},
    {"100000 zeros before a port below the range",
     std::string(100000, '0') + std::to_string(lowest_server_port - 1), lowest_server_port - 1},
    {"hexadecimal", "0x2710", 0},
    {"letters", "abc", 0},
    {"empty", "", 0},
    {"a space", " ", 0},
    {"space and tab", " \t", 0},
    {"every white space alone", "\t\n\v\f\r", 0},
    {"plus alone", "+", 0},
    {"minus alone", "-", 0},
    {"minus zero", "-0", 0},
    {"space after the sign", "- 5", 0},
    {"two signs", "+-5", 0},
    {"two signs before a port", "+-10000", 0},
    {"two minus signs", "--10000", 0},
    {"an option", "--port", 0},
    {"a short option", "-h", 0},
    {"help in capitals", "--HELP", 0},
    {"an exponent", "1e4", 1},
    {"a space inside", "1 0000", 1},
    {"a letter before", "x10000", 0},
    {"binary before",
     "\xff\xfe"
     "10000",
     0},
    // Full-width digits are not digits.
    {"full-width digits", "\xef\xbc\x91\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90", 0},
    {"INT_MAX", "2147483647", INT_MAX},
    {"INT_MAX + 1", "2147483648", INT_MAX},
    {"2^32", "4294967296", INT_MAX}, // must not wrap to 0
    {"20 nines", "99999999999999999999", INT_MAX},
    {"23 nines", "99999999999999999999999", INT_MAX},
    {"100000 nines", std::string(100000, '9'), INT_MAX},
    {"INT_MIN", "-2147483648", INT_MIN},
    {"INT_MIN - 1", "-2147483649", INT_MIN},
    {"minus 20 nines", "-99999999999999999999", INT_MIN},
    {"minus 23 nines", "-99999999999999999999999", INT_MIN},
    // A reader that wrapped at 32 bits would land these on the port.
    {"2^32 plus the port", "{2^32+port}", INT_MAX},
    {"minus 2^32 plus the port", "-{2^32-port}", INT_MIN},
    {"two minus signs before the port", "--{port}", 0},
    {"hexadecimal digits of the port", "0x{port}", 0},
    // A reader that kept the low 16 bits before the range would take this for the port.
    {"the port plus 2^16", "{port+2^16}", 65536, true},
    {"white space around the port", "\v\f\r\t\n {port} \n", 0, true},
    {"a decimal point", "{port}.9", 0, true},
    {"binary after", "{port}\xff\x01", 0, true},
    {"binary after the port", "{port}\xff\xfe", 0, true},
    {"sign and junk", "+{port}-5", 0, true},
    {"as atoi reads it", " +{port}xyz", 0, true},
    {"100000 leading zeros", std::string(100000, '0') + "{port}", 0, true},
};

#endif
