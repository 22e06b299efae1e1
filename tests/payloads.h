#ifndef ECHO_TESTS_PAYLOADS_H
#define ECHO_TESTS_PAYLOADS_H

#include <string>
#include <vector>

#include "endpoint.h"

// Payloads and the text each comes through as, whatever receives it: cut at the first zero byte
// and at the text buffer's text_size bytes, every other byte kept.
struct payload_case {
    const char* name;
    std::string sent;
    std::string text;
};

inline const std::vector<payload_case> payload_cases = {
    {"empty", "", ""},
    {"hello", "hello", "hello"},
    {"zero third byte", std::string("ab\0cd", 5), "ab"},
    {"one byte short of the cut", std::string(word_limit, 'a'), std::string(word_limit, 'a')},
    {"at the cut", std::string(text_size, 'b'), std::string(text_size, 'b')},
    {"past the cut", std::string(text_size + 44, 'c'), std::string(text_size, 'c')},
    {"binary", std::string("\x01\xff\n'\x7f", 5), std::string("\x01\xff\n'\x7f", 5)},
};

#endif
