// The raw log line of the logging baselines, "Received: '<text>' | Sender IP: '<address>'", with
// the least work it can take: the text as received, put together with memcpy, the address written
// digit by digit; kept apart from the server's code on purpose.
#ifndef ECHO_BENCH_RAW_LINE_H
#define ECHO_BENCH_RAW_LINE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

#include "endpoint.h"

namespace raw_line {

constexpr char before_text[] = "Received: '";
constexpr char before_address[] = "' | Sender IP: '";
constexpr char after_address[] = "'\n";
constexpr std::size_t buffer_size = text_size;
constexpr std::size_t line_size = sizeof before_text - 1 + buffer_size + sizeof before_address - 1 +
                                  sizeof "255.255.255.255" - 1 + sizeof after_address - 1;

inline char* put(char* out, const char* bytes, std::size_t length)
{
    memcpy(out, bytes, length);
    return out + length;
}

inline char* put_decimal(char* out, unsigned value)
{
    if (value >= 100) {
        *out++ = static_cast<char>('0' + value / 100);
        value %= 100;
        *out++ = static_cast<char>('0' + value / 10);
    } else if (value >= 10) {
        *out++ = static_cast<char>('0' + value / 10);
    }
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

inline char* put_dotted(char* out, in_addr address)
{
    const uint32_t host = ntohl(address.s_addr);
    out = put_decimal(out, host >> 24);
    *out++ = '.';
    out = put_decimal(out, (host >> 16) & 0xff);
    *out++ = '.';
    out = put_decimal(out, (host >> 8) & 0xff);
    *out++ = '.';
    return put_decimal(out, host & 0xff);
}

// Returns the line's length.
inline std::size_t format(char (&line)[line_size], const char* text, std::size_t length,
                          in_addr address)
{
    char* at = put(line, before_text, sizeof before_text - 1);
    at = put(at, text, length);
    at = put(at, before_address, sizeof before_address - 1);
    at = put_dotted(at, address);
    at = put(at, after_address, sizeof after_address - 1);
    return static_cast<std::size_t>(at - line);
}

} // namespace raw_line

#endif
