#include "display.h"

#include <cstring>

namespace {

char* put_escaped(char* out, unsigned char byte)
{
    constexpr char digits[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = digits[byte >> 4];
    out[3] = digits[byte & 0xf];
    return out + 4;
}

// The length of the valid UTF-8 sequence of two or more bytes that starts at at, or 0.
std::size_t sequence_length(const unsigned char* at, std::size_t left)
{
    const unsigned char lead = at[0];
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // overlong below U+0800
        else if (lead == 0xed)
            high = 0x9f; // surrogates U+D800..U+DFFF
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90; // overlong below U+10000
        else if (lead == 0xf4)
            high = 0x8f; // past U+10FFFF
    } else {
        return 0;
    }
    if (left < length || at[1] < low || at[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (at[i] < 0x80 || at[i] > 0xbf)
            return 0;
    return length;
}

// C1 controls, line and paragraph separators, bidirectional embeddings, overrides and isolates.
bool is_hidden(const unsigned char* at, std::size_t length)
{
    if (length == 2)
        return at[0] == 0xc2 && at[1] <= 0x9f;
    if (length == 3 && at[0] == 0xe2)
        return (at[1] == 0x80 && at[2] >= 0xa8 && at[2] <= 0xae) ||
               (at[1] == 0x81 && at[2] >= 0xa6 && at[2] <= 0xa9);
    return false;
}

} // namespace

std::size_t format_display(char* out, const char* text, std::size_t length)
{
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = at + length;
    char* const start = out;
    while (at < end) {
        const unsigned char byte = *at;
        if (byte >= 0x20 && byte < 0x7f) {
            if (byte == '\\')
                *out++ = '\\';
            *out++ = static_cast<char>(byte);
            ++at;
            continue;
        }
        const std::size_t sequence =
            byte < 0x80 ? 0 : sequence_length(at, static_cast<std::size_t>(end - at));
        if (sequence == 0) {
            out = put_escaped(out, byte);
            ++at;
        } else if (is_hidden(at, sequence)) {
            for (std::size_t i = 0; i < sequence; ++i)
                out = put_escaped(out, at[i]);
            at += sequence;
        } else {
            memcpy(out, at, sequence);
            out += sequence;
            at += sequence;
        }
    }
    return static_cast<std::size_t>(out - start);
}
