#include <cstddef>
#include <gtest/gtest.h>
#include <string>

#include "endpoint.h"
#include "fake_server.h"
#include "messages.h"

namespace {

// Runs the client binary at CLIENT_PATH against a fake server and checks what it makes of its
// standard input. One test feeds a table of inputs through expect_words, comparing the word sent
// and the text printed. The other drives a single client by hand, because there the order of
// prompt, input and answer is itself under test.
const std::string client_path = CLIENT_PATH;

// Only the first word goes, cut at word_limit bytes or at a zero byte, whatever comes around it.
TEST(ClientInput, SendsTheFirstWordOnly)
{
    const std::string mebibyte_word(1 << 20, 'm');
    std::string mebibyte_of_white_space;
    // The index stays within 0..5, so the literal's closing zero byte, which would end the word,
    // never gets in.
    for (std::size_t i = 0; i < (1 << 20); ++i)
        mebibyte_of_white_space += " \t\n\v\f\r"[i % 6];
    const std::string limit_word(word_limit, 'w');
    // The last two columns are equal in each row, so display escaping plays no part here. Inputs
    // holding a zero byte are built with an explicit length, since a plain literal would stop at
    // that byte.
    expect_words(client_path,
                 {
                     {"second word unread", "hello world\n", "hello", "hello", "hello"},
                     {"input ends at once", "", "", "", ""},
                     {"white space only", " \t\n \n", "", "", ""},
                     {"leading white space", "\n\t  word\tnext", "word", "word", "word"},
                     {"no line break", "last", "last", "last", "last"},
                     {"word at the limit", limit_word, limit_word, "ok", "ok"},
                     {"longer word cut to the limit", std::string(text_size + 44, 'w') + "\n",
                      limit_word, "ok", "ok"},
                     {"1 MiB without white space", mebibyte_word, std::string(word_limit, 'm'),
                      std::string(word_limit, 'm'), std::string(word_limit, 'm')},
                     {"a word after 1 MiB of white space", mebibyte_of_white_space + "word\n",
                      "word", "word", "word"},
                     {"1 MiB of white space only", mebibyte_of_white_space, "", "", ""},
                     {"CR LF and other separators", "\r\n\v\fword\r\nnext", "word", "word", "word"},
                     {"zero byte inside the word", std::string("ab\0cd ef\n", 9), "ab", "ab", "ab"},
                     {"zero byte first", std::string("\0hello\n", 7), "", "", ""},
                     {"zero bytes only", std::string(1000, '\0'), "", "", ""},
                     {"zero byte after the limit",
                      std::string(word_limit, 'z') + std::string(1, '\0') + "tail",
                      std::string(word_limit, 'z'), std::string(word_limit, 'z'),
                      std::string(word_limit, 'z')},
                 });
}

TEST(ClientInput, ShowsThePromptBeforeReadingInput)
{
    fake_server server;
    child& client = server.start(client_path, {"127.0.0.1", "{port}"}, std::nullopt);
    std::string out;
    EXPECT_TRUE(read_until_contains(client.out, out, client_opening));
    // Equality, not mere containment: nothing may follow the opening while the input is still
    // unwritten.
    EXPECT_EQ(out, client_opening);
    write_all(client.in, "later\n");
    close_fd(client.in);
    const auto& request = server.take_request();
    // Stops the test here if no request came, as the next line dereferences it.
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->payload, "later");
    server.answer("later");
    const outcome result = server.finish();
    // The opening was already taken off the pipe into out, so result.out adds just what came
    // later.
    EXPECT_EQ(out + result.out, client_opening + echo_line("later"));
    EXPECT_EQ(result.status, 0);
}

} // namespace
