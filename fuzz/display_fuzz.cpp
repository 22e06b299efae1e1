// For any bytes, the display form must be valid UTF-8 that holds none of the escaped characters
// raw, read back to the input byte for byte, and fit its bound. The checks decode code points by
// arithmetic, not by the byte ranges the formatter uses, so the two cannot share a mistake.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "display.h"

namespace {

[[noreturn]] void finding(const char* what, std::size_t size)
{
    fprintf(stderr, "display form of %zu bytes: %s\n", size, what);
    abort();
}

bool is_hidden(uint32_t code)
{
    return code < 0x20 || (code >= 0x7f && code <= 0x9f) || (code >= 0x2028 && code <= 0x202e) ||
           (code >= 0x2066 && code <= 0x2069);
}

// Walks the form as UTF-8, one code point at a time, and fails on anything a reader should not see.
void check_characters(const unsigned char* form, std::size_t length, std::size_t size)
{
    std::size_t at = 0;
    while (at < length) {
        const unsigned lead = form[at];
        std::size_t count = 0;
        while (count < 5 && (lead & (0x80u >> count)) != 0)
            ++count;
        if (count == 1 || count > 4)
            finding("not UTF-8: a bad lead byte", size);
        const std::size_t bytes = count == 0 ? 1 : count;
        if (at + bytes > length)
            finding("not UTF-8: a cut sequence", size);
        uint32_t code = bytes == 1 ? lead : lead & (0x7fu >> bytes);
        for (std::size_t i = 1; i < bytes; ++i) {
            if ((form[at + i] & 0xc0) != 0x80)
                finding("not UTF-8: a missing continuation byte", size);
            code = code << 6 | (form[at + i] & 0x3fu);
        }
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[bytes] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
            finding("not UTF-8: overlong, surrogate or out of range", size);
        if (is_hidden(code))
            finding("an escaped character shown raw", size);
        at += bytes;
    }
}

int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads the form back, \\ and \xhh being the only escapes, and compares with the input.
void check_reads_back(const unsigned char* form, std::size_t length, const uint8_t* data,
                      std::size_t size)
{
    std::size_t at = 0;
    std::size_t read = 0;
    while (at < length) {
        unsigned char byte = form[at];
        if (byte == '\\') {
            if (at + 1 < length && form[at + 1] == '\\') {
                at += 2;
            } else if (at + 3 < length && form[at + 1] == 'x' && hex_value(form[at + 2]) >= 0 &&
                       hex_value(form[at + 3]) >= 0) {
                byte = static_cast<unsigned char>(hex_value(form[at + 2]) << 4 |
                                                  hex_value(form[at + 3]));
                at += 4;
            } else {
                finding("a backslash that begins no escape", size);
            }
        } else {
            ++at;
        }
        if (read == size || data[read] != byte)
            finding("does not read back to the input", size);
        ++read;
    }
    if (read != size)
        finding("reads back to a shorter text", size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // Exactly the bound, so a write past it is caught by the sanitizer.
    const std::size_t bound = display_growth * size;
    char* form = static_cast<char*>(malloc(bound == 0 ? 1 : bound));
    if (form == nullptr)
        return 0;
    const std::size_t length = format_display(form, reinterpret_cast<const char*>(data), size);
    if (length > bound)
        finding("longer than its bound", size);
    const auto* bytes = reinterpret_cast<const unsigned char*>(form);
    check_characters(bytes, length, size);
    check_reads_back(bytes, length, data, size);
    free(form);
    return 0;
}
