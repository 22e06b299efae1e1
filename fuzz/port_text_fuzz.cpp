// Checks read_port against a rule written without arithmetic: the digit run, stripped of its
// leading zeros, is compared with the limits as text, so no overflow can hide in the reference.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port_text.h"

namespace {

bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// True when the digit string (no leading zeros) stands for a number above limit.
bool exceeds(const std::string& digits, const std::string& limit)
{
    if (digits.size() != limit.size())
        return digits.size() > limit.size();
    return digits > limit;
}

int expected_port(const char* text)
{
    std::size_t at = 0;
    while (is_white(text[at]))
        ++at;
    const bool negative = text[at] == '-';
    if (text[at] == '-' || text[at] == '+')
        ++at;
    while (text[at] == '0')
        ++at;
    std::string digits;
    while (is_digit(text[at]))
        digits += text[at++];
    if (negative && exceeds(digits, "2147483648"))
        return INT_MIN;
    if (!negative && exceeds(digits, "2147483647"))
        return INT_MAX;
    // Now at most ten digits and within range, so this cannot overflow.
    long long value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return static_cast<int>(negative ? -value : value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // An exact-size copy with its terminator, so any read past the text's end is caught.
    char* text = static_cast<char*>(malloc(size + 1));
    if (text == nullptr)
        return 0;
    if (size != 0)
        memcpy(text, data, size);
    text[size] = '\0';
    const int got = read_port(text);
    const int want = expected_port(text);
    if (got != want) {
        fprintf(stderr, "read_port gave %d, the rule gives %d, for %zu bytes\n", got, want, size);
        abort();
    }
    free(text);
    return 0;
}
