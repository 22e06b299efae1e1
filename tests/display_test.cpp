#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "display.h"
#include "endpoint.h"

namespace {

// The text is followed, outside its length, by plain bytes, so that a look past its end shows
// in what is written, in any build (a zero byte there would end a plain run in time by luck).
std::string display(const std::string& text)
{
    const std::string followed = text + std::string(16, 'z');
    std::string out(display_growth * text.size() + 8, '#');
    const std::size_t length = format_display(out.data(), followed.data(), text.size());
    EXPECT_LE(length, display_growth * text.size());
    EXPECT_EQ(out.substr(length), std::string(out.size() - length, '#')) << "wrote past its length";
    return out.substr(0, length);
}

// Each rule and each boundary between a character shown as itself and one escaped.
TEST(DisplayForm, EscapesWhatCouldMisleadAReader)
{
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain word", "hello", "hello"},
        {"empty", "", ""},
        {"quote and percent", "it's %s %d", "it's %s %d"},
        {"line break", "it's\nsplit", "it's\\x0asplit"},
        {"forged log line", "a\nReceived: 'b'", "a\\x0aReceived: 'b'"},
        {"escape sequence",
         "a\x1b]0;pwned\x07"
         "b",
         "a\\x1b]0;pwned\\x07b"},
        {"tab, carriage return, U+0001, U+001F", "\t\r\x01\x1f", "\\x09\\x0d\\x01\\x1f"},
        {"space and tilde are plain", " ~", " ~"},
        {"backslash", "C:\\tmp", "C:\\\\tmp"},
        {"text that looks escaped", "\\x41", "\\\\x41"},
        {"U+007F", "\x7f", "\\x7f"},
        {"U+0080", "\xc2\x80", "\\xc2\\x80"},
        {"U+009F", "\xc2\x9f", "\\xc2\\x9f"},
        {"U+00A0", "\xc2\xa0", "\xc2\xa0"},
        {"Italian", "caff\xc3\xa8", "caff\xc3\xa8"},
        {"overlong two bytes", "\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
        {"U+0800, the first of three bytes", "\xe0\xa0\x80", "\xe0\xa0\x80"},
        {"overlong three bytes", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        {"U+D7FF", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"U+D800", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"U+DFFF", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
        {"U+E000", "\xee\x80\x80", "\xee\x80\x80"},
        {"U+2027", "\xe2\x80\xa7", "\xe2\x80\xa7"},
        {"U+2028 line separator", "\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
        {"U+202E right-to-left override", "\xe2\x80\xae", "\\xe2\\x80\\xae"},
        {"U+202F", "\xe2\x80\xaf", "\xe2\x80\xaf"},
        {"U+2065", "\xe2\x81\xa5", "\xe2\x81\xa5"},
        {"U+2066 isolate", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
        {"U+2069 isolate", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
        {"U+206A", "\xe2\x81\xaa", "\xe2\x81\xaa"},
        {"U+10000, the first of four bytes", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"U+110000", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"leads past F4", "\xf5\x80\x80\x80\xff", "\\xf5\\x80\\x80\\x80\\xff"},
        {"lone continuation bytes",
         "\xff\x80"
         "caf\xc3\xa9",
         "\\xff\\x80caf\xc3\xa9"},
        {"a bad lead leaves the next byte to be read afresh", "\xe2(", "\\xe2("},
        {"a bad third byte", "\xe2\x82(\xe2\x82\xac", "\\xe2\\x82(\xe2\x82\xac"},
        {"cut by the end of the text", "ok\xe2\x82", "ok\\xe2\\x82"},
        {"four bytes cut after three", "\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(display(c.text), c.shown);
    }
}

// Plain runs are taken eight bytes at a time: one odd byte at any place in a run, next to the
// edges of what is plain, must still be seen.
TEST(DisplayForm, FindsOneOddByteAnywhereInAPlainRun)
{
    const struct {
        char byte;
        std::string shown;
    } odd[] = {{' ', " "},        {'~', "~"},     {'!', "!"},        {'\x1f', "\\x1f"},
               {'\x7f', "\\x7f"}, {'\\', "\\\\"}, {'\x80', "\\x80"}, {'\xff', "\\xff"},
               {'\0', "\\x00"},   {'[', "["},     {']', "]"}};
    for (const auto& o : odd)
        for (std::size_t at = 0; at < 24; ++at) {
            SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(o.byte)) + " at " +
                         std::to_string(at));
            std::string text(24, 'a');
            text[at] = o.byte;
            EXPECT_EQ(display(text), std::string(at, 'a') + o.shown + std::string(23 - at, 'a'));
        }
}

// Plain runs of every length around the eight bytes taken at once end at the text's end.
TEST(DisplayForm, EndsAPlainRunAtTheTextsEnd)
{
    for (std::size_t length = 0; length <= 25; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(display(std::string(length, 'a')), std::string(length, 'a'));
        // Appended, not added: GCC 12 at -O3 warns of an overlap in "..." + std::string.
        const std::string plain(length, 'a');
        EXPECT_EQ(display(std::string("\\").append(plain)), std::string("\\\\").append(plain));
    }
}

// A receive keeps at most text_size bytes, which can cut a character in two; the longest form
// of a whole buffer is exactly display_growth times its size.
TEST(DisplayForm, FitsItsBoundForAFullBuffer)
{
    const std::string cut = std::string(text_size - 1, 'a') + "\xc3";
    EXPECT_EQ(display(cut), std::string(text_size - 1, 'a') + "\\xc3");

    const std::string worst(text_size, '\n');
    std::string shown;
    for (std::size_t i = 0; i < text_size; ++i)
        shown += "\\x0a";
    EXPECT_EQ(display(worst), shown);
    // The buffers are sized by display_growth: the worst case must fill that bound, not pass it.
    EXPECT_EQ(display(worst).size(), display_growth * text_size);
}

} // namespace
