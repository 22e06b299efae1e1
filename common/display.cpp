#include "display.h"

#include <cstdint>
#include <cstring>

namespace {

enum class kind : unsigned char { plain, backslash, escaped, lead };

// What each byte is on its own: shown as itself, doubled, escaped, or maybe the first of a
// valid sequence of two to four bytes (C2..F4), which needs the bytes after it to tell.
struct byte_table {
    kind of[256];
    char escape[256][4];
};

constexpr byte_table make_byte_table()
{
    byte_table table{};
    constexpr char digits[] = "0123456789abcdef";
    for (unsigned byte = 0; byte < 256; ++byte) {
        if (byte >= 0x20 && byte < 0x7f)
            table.of[byte] = byte == '\\' ? kind::backslash : kind::plain;
        else if (byte >= 0xc2 && byte <= 0xf4)
            table.of[byte] = kind::lead;
        else
            table.of[byte] = kind::escaped;
        table.escape[byte][0] = '\\';
        table.escape[byte][1] = 'x';
        table.escape[byte][2] = digits[byte >> 4];
        table.escape[byte][3] = digits[byte & 0xf];
    }
    return table;
}

constexpr byte_table bytes = make_byte_table();

// Whether all eight bytes are plain (20..7E, no backslash), tested at once: a typed word is
// mostly such bytes, and this keeps its cost near a copy's. The tests are the classic ones for a
// byte below a value, above a value and equal to zero, each exact for the word as a whole.
bool all_plain(const unsigned char* at)
{
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    uint64_t word;
    memcpy(&word, at, sizeof word);
    const uint64_t below_space = (word - ones * 0x20) & ~word;
    const uint64_t above_tilde = (word + ones) | word;
    const uint64_t others = word ^ (ones * '\\');
    const uint64_t backslash = (others - ones) & ~others;
    return ((below_space | above_tilde | backslash) & highs) == 0;
}

char* put_escaped(char* out, unsigned char byte)
{
    memcpy(out, bytes.escape[byte], 4);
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
        switch (bytes.of[byte]) {
        case kind::plain: {
            const unsigned char* run = at + 1;
            while (end - run >= 8 && all_plain(run))
                run += 8;
            while (run < end && bytes.of[*run] == kind::plain)
                ++run;
            const auto count = static_cast<std::size_t>(run - at);
            memcpy(out, at, count);
            out += count;
            at = run;
            break;
        }
        case kind::backslash:
            *out++ = '\\';
            *out++ = '\\';
            ++at;
            break;
        case kind::escaped:
            out = put_escaped(out, byte);
            ++at;
            break;
        case kind::lead:
            const std::size_t sequence = sequence_length(at, static_cast<std::size_t>(end - at));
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
            break;
        }
    }
    return static_cast<std::size_t>(out - start);
}
