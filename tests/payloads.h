#ifndef ECHO_TESTS_PAYLOADS_H
#define ECHO_TESTS_PAYLOADS_H

#include <string>
#include <vector>

// Payloads and the text each comes through as, whatever receives it: cut at the first zero byte
// and at the text buffer's 256 bytes, every other byte kept.
struct payload_case {
    const char* name;
    std::string sent;
    std::string text;
};

inline const std::vector<payload_case> payload_cases = {
    {"empty", "", ""},
    {"hello", "hello", "hello"},
    {"zero third byte", std::string("ab\0cd", 5), "ab"},
    {"255 bytes", std::string(255, 'a'), std::string(255, 'a')},
    {"256 bytes", std::string(256, 'b'), std::string(256, 'b')},
    {"300 bytes", std::string(300, 'c'), std::string(256, 'c')},
    {"binary", std::string("\x01\xff\n'\x7f", 5), std::string("\x01\xff\n'\x7f", 5)},
};

#endif
