/*
 * Builds a log line straight into the caller's buffer: each piece is written at the current end,
 * which then moves past it. Nothing here checks for room, so the text must be at most text_size
 * bytes, the length log_line_size is computed from.
 */
#include "log_line.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

namespace {

constexpr char before_text[] = "Received: '";
constexpr char before_address[] = "' | Sender IP: '";
constexpr char after_address[] = "'\n";

char* put(char* out, const char* bytes, std::size_t length)
{
    memcpy(out, bytes, length);
    return out + length;
}

// Writes no leading zeros; value must be below 1000, and an address byte is at most 255.
char* put_decimal(char* out, unsigned value)
{
    if (value >= 100) {
        *out++ = static_cast<char>('0' + value / 100);
        // 205 leaves 5 here, and its tens digit is still written as 0, or it would read 25.
        value %= 100;
        *out++ = static_cast<char>('0' + value / 10);
    } else if (value >= 10) {
        *out++ = static_cast<char>('0' + value / 10);
    }
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

} // namespace

std::size_t format_dotted(char* out, in_addr address)
{
    // In host order the address's first byte is the top one, whatever the machine's endianness.
    const uint32_t host = ntohl(address.s_addr);
    char* at = put_decimal(out, host >> 24);
    *at++ = '.';
    at = put_decimal(at, (host >> 16) & 0xff);
    *at++ = '.';
    at = put_decimal(at, (host >> 8) & 0xff);
    *at++ = '.';
    at = put_decimal(at, host & 0xff);
    return static_cast<std::size_t>(at - out);
}

// Put together by hand: printf's format parsing costs more than all the rest of the server's own
// work per datagram, and the bytes come out the same.
std::size_t format_log_line(char (&line)[log_line_size], const char* text, std::size_t length,
                            in_addr address)
{
    char* at = put(line, before_text, sizeof before_text - 1);
    at += format_display(at, text, length);
    at = put(at, before_address, sizeof before_address - 1);
    at += format_dotted(at, address);
    at = put(at, after_address, sizeof after_address - 1);
    return static_cast<std::size_t>(at - line);
}
