// What the README and the manual pages show, run and compared with what the programs print: a
// prompt, a message or a log line changed in the programs fails here, naming the doc to change.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "budget.h"
#include "display.h"
#include "endpoint.h"
#include "host_copy.h"
#include "log_output.h"
#include "messages.h"
#include "notify.h"
#include "peer.h"
#include "proc.h"
#include "skip.h"
#include "slots.h"
#include "spawn.h"
#include "text_datagram.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string client_path = CLIENT_PATH;
const std::string readme_path = README_PATH;
// May be empty, which means that socat was not found; the test of the socat example then ends
// early.
const std::string socat_path = SOCAT_PATH;

// The text of a section of the README: from its heading (## ...) to the next such heading.
std::string section(const std::string& doc, const std::string& heading)
{
    // The line breaks on both sides make the heading match as a whole line, so "## Usage" does not
    // find "## Usage notes". A heading on the very first line of the doc would not be found.
    const auto start = doc.find("\n" + heading + "\n");
    // An empty section yields no fenced blocks, and the tests that read it fail at their own
    // checks with a message naming the README.
    if (start == std::string::npos)
        return "";
    // The search starts past the line break before the section's own heading; from start itself it
    // would find that heading again. Deeper headings ("### ") do not match, since a space must
    // follow the two signs.
    const auto end = doc.find("\n## ", start + 1);
    // The text begins at the heading and stops before the line break that leads to the next one,
    // or runs to the doc's end if this is the last section.
    return doc.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// The contents of each fenced block of a markdown text, every line with its line break.
std::vector<std::string> fenced_blocks(const std::string& text)
{
    std::vector<std::string> blocks;
    std::istringstream lines(text);
    // Turned over at each fence line, so fences must come in pairs: one left open would make all
    // the prose after it part of its block.
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        // Tests only how the line begins, so an opening fence may carry a language's name after
        // its marks.
        if (line.rfind("```", 0) == 0) {
            // Only an opening fence adds a block. This keeps an empty block in the list, and makes
            // sure that back() below has a block to append to.
            if (!inside)
                blocks.emplace_back();
            inside = !inside;
        } else if (inside) {
            // The line break that getline took off is put back, since the blocks are compared byte
            // for byte with what the programs write.
            blocks.back() += line + "\n";
        }
    }
    return blocks;
}

// Splits at white space, any run of it counting as one gap, so a command's closing line break
// leaves no empty word. It knows nothing of the shell's quotes.
std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Declared ahead of its body because logged_line() calls it.
std::string replaced(std::string text, const std::string& from, const std::string& to);

// The line the server logs for a datagram, with its text and the sender's address written as the
// manual page writes them; empty if none came.
std::string logged_line()
{
    // The process guard comes straight after the start, so that the early return below stops the
    // server too.
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    // The placeholder itself is sent as the datagram, so the line logged already reads as the
    // manual page writes it. If no answer or no record comes, the empty result fails the caller's
    // check.
    if (!send_until_answered(client, "{text}", server.port) || !wait_for_records(server, 1))
        return {};
    // The server's output begins with its opening text, so the first log line starts where that
    // ends.
    const std::size_t from = opening_of(server.log).size();
    // The added 1 keeps the line break, which the caller's other messages have as well and which
    // without_line_break() later takes off them all.
    const std::string line = server.out.substr(from, server.out.find('\n', from) + 1 - from);
    return replaced(line, "127.0.0.1", "{address}");
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on after the text just put in, so a replacement that contains what is sought
    // is not replaced again: "1" to "11" ends after one step for each "1". The text sought must
    // not be empty, since that is found everywhere and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A transcript's first line, the command after "$ ", and the lines after it.
struct transcript {
    // Without the "$ " prompt and without the line break. Empty if the block was no transcript.
    std::string command;
    // Keeps every line break, so it can be compared byte for byte with a program's output.
    std::string output;
};
transcript split_transcript(const std::string& block)
{
    const auto end = block.find('\n');
    // A block that does not open with a prompt gives an empty transcript rather than an error, so
    // callers can look through all the blocks for a word in the command and pass over the rest.
    if (block.rfind("$ ", 0) != 0 || end == std::string::npos)
        return {};
    // For "$ ab" and a line "X" under it, the first line break is at 4: the command is the 2
    // characters from 2, "ab", and the output starts at 5.
    return {block.substr(2, end - 2), block.substr(end + 1)};
}

// The program a documented command line names, as built by this tree.
std::string built_program(const std::string& shown)
{
    // Only the last part of the path counts, so "build/release/bin/server" and "server" name the
    // same program, wherever this build put it.
    const std::string name = std::filesystem::path(shown).filename();
    if (name == "server")
        return server_path;
    if (name == "client")
        return client_path;
    // An unknown name gives an empty path, which the quick start's comparisons with the real paths
    // then report.
    return "";
}

// The quick start, as a newcomer meets it: the server started as its command shows, the client
// typed at as its transcript shows, each terminal's text byte for byte. The server runs on a
// port of the test's own, put in place of the README's wherever the README writes it. The word
// typed is what the README shows after what the client had written when it sat reading.
TEST(Docs, ReadmeQuickStartIsWhatBothProgramsShow)
{
    const std::string readme = read_file(readme_path);
    ASSERT_FALSE(readme.empty()) << "cannot read " << readme_path;
    // Three blocks in a row matter here: the one that builds and starts the server, the client's
    // transcript, and the text on the server's terminal. They are found by their place around the
    // client's.
    const std::vector<std::string> blocks = fenced_blocks(section(readme, "## Quick start"));
    std::size_t client_block = 0;
    // Stops at the first block whose command mentions the client. A block without a prompt has an
    // empty command and is passed over.
    while (client_block < blocks.size() &&
           split_transcript(blocks[client_block]).command.find("client") == std::string::npos)
        ++client_block;
    // These two checks also guard the indexes used below, one before and one after the client's
    // block.
    ASSERT_GT(client_block, 0u) << readme_path << ": no client transcript after the build command";
    ASSERT_LT(client_block + 1, blocks.size())
        << readme_path << ": the quick start's client transcript and the server's text after it";
    SCOPED_TRACE(readme_path + ", the quick start");

    const std::string server_command = blocks[client_block - 1];
    // The last "&& " is the one wanted, since the build steps before it may be joined in the same
    // way. Its 3 characters are skipped, which leaves the server's own words.
    const auto started = server_command.rfind("&& ");
    ASSERT_NE(started, std::string::npos) << server_command;
    const std::vector<std::string> server_words = words_of(server_command.substr(started + 3));
    // Exactly the program and its port: the second word is taken below as the port to replace
    // throughout the README's text.
    ASSERT_EQ(server_words.size(), 2u) << server_command;
    ASSERT_EQ(built_program(server_words[0]), server_path) << server_command;
    // Kept as text, since it is replaced as text in the client's command and in both transcripts.
    const std::string readme_port = server_words[1];

    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    const std::string port = std::to_string(server.port);

    const transcript shown = split_transcript(blocks[client_block]);
    std::vector<std::string> client_words = words_of(shown.command);
    // The search above made sure that the command contains "client", so there is a first word to
    // take.
    ASSERT_EQ(built_program(client_words.at(0)), client_path) << shown.command;
    // Only a word that contains the README's port changes; the host stays as shown.
    for (auto& word : client_words)
        word = replaced(word, readme_port, port);
    // The command's first word is left out of the arguments, as the path of the built program
    // stands in for it.
    child client = spawn(client_path, {client_words.begin() + 1, client_words.end()});
    const stop_at_exit client_guard{client};
    // Once the client sleeps in a read of descriptor 0, it has written all that it writes before
    // its input. Reading its output earlier could catch only a part of the prompt, and the rest
    // would then be taken for the typed word.
    ASSERT_TRUE(comes_true([&] { return sleeps_reading(client.pid, 0); }))
        << "the client never read its input; it wrote: " << read_held(client.out)
        << read_held(client.err);
    const std::string before_input = read_held(client.out);
    const std::string expected_client = replaced(shown.output, readme_port, port);
    // Only the beginning is compared here, as the README's text goes on with the typed word and
    // the answer. Output longer than the whole transcript fails too, because substr stops at the
    // end.
    ASSERT_EQ(expected_client.substr(0, before_input.size()), before_input)
        << "the client's text before its input differs";
    // The typed word lies between the client's text and the next line break. If the client wrote
    // 10 characters and that break is at 15, the word is the 5 characters from 10.
    const auto typed_end = expected_client.find('\n', before_input.size());
    ASSERT_NE(typed_end, std::string::npos) << expected_client;
    const std::string typed =
        expected_client.substr(before_input.size(), typed_end - before_input.size());
    write_all(client.in, typed + "\n");
    // Closing the pipe ends the client's input, so it cannot wait for a second line.
    close_fd(client.in);
    const std::string after_input = read_all(client.out);
    // A terminal shows the keys typed, but a pipe does not, so the word and its line break are put
    // between the two halves of the client's output before the comparison.
    EXPECT_EQ(before_input + typed + "\n" + after_input, expected_client)
        << "the client's terminal";
    EXPECT_EQ(read_all(client.err), "");
    EXPECT_EQ(wait_exit(client), 0);

    const std::string expected_server = replaced(blocks[client_block + 1], readme_port, port);
    // Counts the log records in the README's text, so that the wait below knows how many to
    // expect. The wait is needed because the client may end before the server's log line has been
    // read.
    log_reader shown_log;
    shown_log.feed(expected_server);
    wait_for_records(server, shown_log.count);
    // The whole output is compared, the opening text as well as the log, so one record too many
    // already read also fails.
    EXPECT_EQ(server.out, expected_server) << "the server's terminal";
}

// The usage lines are the first lines of each program's --help, without "Usage: ".
TEST(Docs, ReadmeUsageLinesAreTheProgramsOwn)
{
    const std::string readme = read_file(readme_path);
    const std::vector<std::string> blocks = fenced_blocks(section(readme, "## Usage"));
    ASSERT_FALSE(blocks.empty()) << readme_path << ": no usage block";
    std::string from_help;
    // The order is that of the README's lines, since the two are joined and compared as one text.
    // Each runs under its bare name, so that its help does not show this build's path.
    for (const std::string name : {"server", "client"}) {
        const outcome help = run_named(built_program(name), name, {"--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        // Up to and with the first line break, to match how fenced_blocks() keeps its lines.
        const std::string first = help.out.substr(0, help.out.find('\n') + 1);
        // "Usage: " is 7 characters long. A first line without it is kept whole, so the comparison
        // fails and shows it.
        from_help += first.rfind("Usage: ", 0) == 0 ? first.substr(7) : first;
    }
    EXPECT_EQ(blocks[0], from_help) << readme_path << ": its usage lines";
}

// The README's socat example, run by the shell with the port of a server of the test's own.
TEST(Docs, ReadmeSocatExampleGetsItsEcho)
{
    if (socat_path.empty())
        SKIP_OR_FAIL_IN_CI("socat is not installed; the README's example runs it");
    const std::string readme = read_file(readme_path);
    transcript shown;
    // If several commands use socat, the last one is taken.
    for (const std::string& block : fenced_blocks(section(readme, "## Usage")))
        if (split_transcript(block).command.find("socat ") != std::string::npos)
            shown = split_transcript(block);
    ASSERT_FALSE(shown.command.empty()) << readme_path << ": no socat example in its usage";
    SCOPED_TRACE(readme_path + ": " + shown.command);
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    // Only an address with a port after it is rewritten, so the rest of the command reaches the
    // shell exactly as the README shows it.
    const std::string command =
        std::regex_replace(shown.command, std::regex("127\\.0\\.0\\.1:[0-9]+"),
                           "127.0.0.1:" + std::to_string(server.port));
    // An unchanged command would send to whatever holds the README's port, not to this test's
    // server.
    ASSERT_NE(command, shown.command) << "the example does not send to a port of 127.0.0.1";
    // The folder of the socat that the build found goes first in PATH, so the shell runs that one
    // under the bare name that the README uses.
    const std::string folder = std::filesystem::path(socat_path).parent_path();
    const outcome result = run("/bin/sh", {"-c", "PATH=" + folder + ":$PATH; " + command});
    EXPECT_EQ(result.out, shown.output) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    // The echo shows that an answer came back; the record shows that this test's server was the
    // one that got the word.
    EXPECT_TRUE(wait_for_record(server, "hello")) << server.out;
}

// Each row of the README's message table, in its order, is what a run of the program that
// prints it writes on standard error, with status 1. The runs go at once, since one of them
// waits out the client's time limit.
TEST(Docs, ReadmeMessageTableIsWhatTheProgramsPrint)
{
    const std::string readme = read_file(readme_path);
    std::vector<std::string> rows;
    std::istringstream lines(readme.substr(readme.find("| message | meaning |")));
    // The table ends at the first line that does not begin with a bar. Its header passes this test
    // but holds no backticks, so it adds no row.
    for (std::string line; std::getline(lines, line) && line.rfind("|", 0) == 0;) {
        const auto open = line.find('`');
        const auto close = line.find('`', open + 1);
        // The message is the first text between backticks on the line. The programs end each
        // message with a line break, so one is added.
        if (open != std::string::npos && close != std::string::npos)
            rows.push_back(line.substr(open + 1, close - open - 1) + "\n");
    }

    // Runs for the whole test, so that its port is taken when the first case tries to bind it.
    running_server holder = start_server(server_path);
    const stop_at_exit holder_guard{holder.process};
    // Bound but never read, so a datagram sent to it is neither refused nor answered, and the
    // client has to wait out its limit.
    peer silent = open_peer();
    peer gone = open_peer();
    // The port is noted before the socket is closed. Having just been bound, it is a real port
    // number that this test no longer holds.
    const std::string closed_port = std::to_string(gone.port);
    close_peer(gone);
    struct run_case {
        const char* what;
        std::string path;
        std::vector<std::string> args;
        // Empty until the loop below spawns the run.
        child process{};
    };
    // The order must be that of the README's rows, as the two are matched by index.
    run_case cases[] = {
        {"the server on a port another program holds", server_path, {std::to_string(holder.port)}},
        {"the server on a port out of range", server_path, {"9999"}},
        {"the client to a loopback port nobody holds", client_path, {"127.0.0.1", closed_port}},
        {"the client to a socket that never answers",
         client_path,
         {"127.0.0.1", std::to_string(silent.port)}},
        {"the client to an address that is no address", client_path, {"", "10000"}},
    };
    // Every run stopped by its pid however the test ends.
    struct stop_all {
        // A view of the array and not a copy, so the guard sees the processes that are spawned
        // after it was made.
        std::span<run_case> runs;
        ~stop_all()
        {
            for (auto& c : runs)
                stop(c.process);
        }
    } const guard{cases};
    // All runs are started before any is read, so their waits overlap. Each gets a line and then
    // the end of its input, so that the clients have a word to send.
    for (auto& c : cases) {
        c.process = spawn(c.path, c.args);
        write_all(c.process.in, "hello\n");
        close_fd(c.process.in);
    }
    // An expectation and not an assertion, so that after a wrong count the rows below are still
    // compared and name the message concerned.
    EXPECT_EQ(rows.size(), std::size(cases)) << readme_path << ": its message table";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto& c = cases[i];
        SCOPED_TRACE(readme_path + ", message table row " + std::to_string(i + 1) + ": " + c.what);
        // The limit of 20 seconds leaves room for the client that waits out its own.
        const std::string err = read_all(c.process.err, milliseconds(20000));
        // A case with no row in the README is compared with an empty text, so the failure shows
        // the message that the table lacks.
        EXPECT_EQ(i < rows.size() ? rows[i] : "", err);
        EXPECT_EQ(wait_exit(c.process), 1);
    }
}

// A page's .B and .BI arguments as the reader sees them, italics as {placeholder}.
std::string roff_text(const std::string& line)
{
    // The two macros differ in how they join their arguments: .B puts a space between them, .BI
    // sets them side by side in bold and italics by turns.
    const bool alternate = line.rfind(".BI ", 0) == 0;
    std::vector<std::string> args;
    // Starts at the space after the macro's name. From ".BI \"a b\" x c" it takes "a b", "x" and
    // "c", which join to "a b{x}c".
    for (std::size_t at = line.find(' '); at != std::string::npos && at < line.size();) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        if (at >= line.size())
            break;
        std::size_t end;
        if (line[at] == '"') {
            end = line.find('"', at + 1);
            // An argument in quotes keeps its spaces. If the closing quote is missing, the
            // argument runs to the line's end, and the next line of code then ends the loop.
            args.push_back(line.substr(at + 1, end - at - 1));
            at = end == std::string::npos ? end : end + 1;
        } else {
            end = line.find(' ', at);
            args.push_back(line.substr(at, end == std::string::npos ? end : end - at));
            at = end;
        }
    }
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Counted from 0, the arguments at odd places are the italic ones, so a page that starts
        // with a placeholder needs an empty first argument.
        if (alternate)
            text += i % 2 == 1 ? "{" + args[i] + "}" : args[i];
        else
            text += (i == 0 ? "" : " ") + args[i];
    }
    // What the reader sees of each roff escape: an apostrophe, a backslash and a minus sign, and
    // nothing at all for a change of font. This runs after the arguments are joined, so an escape
    // may stand in any of them.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"\\(aq", "'"},
                                                                                   {"\\(rs", "\\"},
                                                                                   {"\\-", "-"},
                                                                                   {"\\fB", ""},
                                                                                   {"\\fP", ""},
                                                                                   {"\\fI", ""},
                                                                                   {"\\fR", ""}})
        text = replaced(text, from, to);
    return text;
}

// The messages a page quotes as entries of its OUTPUT and DIAGNOSTICS sections.
std::vector<std::string> quoted_messages(const std::string& page)
{
    std::vector<std::string> quoted;
    std::istringstream lines(page);
    // Whether the current section is one of the two that list messages. It is set at each section
    // heading and holds until the next.
    bool listing = false;
    // Whether the line before was a .TP or .TQ, so that this one is an entry's tag.
    bool entry = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            listing = line == ".SH OUTPUT" || line == ".SH DIAGNOSTICS";
            entry = false;
        } else if (line == ".TP" || line == ".TQ") {
            // Outside the two sections the tag is not awaited, so the entries of an options list,
            // for example, are not taken for messages.
            entry = listing;
        } else if (entry) {
            // Only the one line after .TP or .TQ can be a message. Bold text further down, in the
            // entry's description, is passed over because the flag is cleared here whatever the
            // line holds.
            if (line.rfind(".B ", 0) == 0 || line.rfind(".BI ", 0) == 0)
                quoted.push_back(roff_text(line));
            entry = false;
        }
    }
    return quoted;
}

// The lines of a page's examples that the programs print: each .EX block but its commands, with
// the word typed (set in bold) taken out.
std::vector<std::string> example_lines(const std::string& page)
{
    std::vector<std::string> shown;
    std::istringstream lines(page);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == ".EX" || line == ".EE")
            inside = line == ".EX";
        else if (inside && line.rfind("$ ", 0) != 0) {
            // The programs do not print what the user types, so it is removed with both of its
            // font marks; the 3 is the length of the closing one. "word: \fBhello\fP" becomes
            // "word: ".
            for (auto at = line.find("\\fB"); at != std::string::npos; at = line.find("\\fB"))
                line.erase(at, line.find("\\fP", at) + 3 - at);
            // Written as one quoted .B argument, the line goes through the same reading of escapes
            // as the listed messages and keeps its spaces.
            shown.push_back(roff_text(".B \"" + line + "\""));
        }
    }
    return shown;
}

// Takes off one line break at most, so a message that ends with an empty line still shows it.
std::string without_line_break(const std::string& text)
{
    return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

// Whether the line is one message after another (a prompt and the echo after it, on a pipe).
bool is_messages(const std::string& line, const std::set<std::string>& messages)
{
    // Ends the recursion: nothing is left over, so the whole line was made of messages. A blank
    // line in an example passes for the same reason.
    if (line.empty())
        return true;
    // Each message that begins the line is tried, and the rest of the line must then pass too.
    // With "a", "ab" and "c", the line "abc" fails after "a", since no message begins "bc", but
    // passes as "ab" and "c". An empty message is skipped, as it would leave the line as long as
    // before and the recursion would not end.
    for (const std::string& message : messages)
        if (!message.empty() && line.rfind(message, 0) == 0 &&
            is_messages(line.substr(message.size()), messages))
            return true;
    return false;
}

// Each message a manual page quotes, in its lists of output and diagnostics and in its examples,
// is one its program prints; each its program prints is in those lists. The page's placeholders
// stand for the same values as the programs' messages here: name, port, text and address; the
// port is the range's lowest, which the pages' examples show.
TEST(Docs, ManualPagesQuoteTheMessagesTheProgramsPrint)
{
    const std::string logged = logged_line();
    // An empty line here means that no server or no answer was to be had, which would otherwise
    // show up as a wrong quote in the page.
    ASSERT_NE(logged, "") << "the server logged no line";
    // Runs the program under the name "{name}", so that its usage message carries the page's
    // placeholder. The arguments given must be wrong in number: two for the server, none for the
    // client.
    const auto usage_of = [](const std::string& path, const std::vector<std::string>& args) {
        return run_named(path, "{name}", args).err;
    };
    // The client's opening is the line about its socket and then the prompt. The pages list the
    // two apart, so the first is cut off by its length.
    const std::string prompt = client_opening.substr(socket_created.size());
    // Messages that each of the two pages must list.
    const std::vector<std::string> both = {socket_created, help_unprinted, version_unprinted,
                                           dev_null_refused, socket_refused};
    struct page_case {
        // The page's source, as roff and not as shown by man.
        std::string path;
        // What only this program prints, with the placeholders left in as the page writes them.
        std::vector<std::string> messages;
    } pages[] = {
        {SERVER_MANUAL_SOURCE,
         {bind_line(lowest_server_port), logged, usage_of(server_path, {"1", "2"}), option_refused,
          receive_refused, port_range, bind_refused}},
        {CLIENT_MANUAL_SOURCE,
         {prompt, echo_line("{text}"), usage_of(client_path, {}), unknown_address, send_refused,
          no_server_on_port, server_unreachable, no_answer, print_failed}},
    };
    // A page's examples show both programs at work, so their lines may be either's.
    std::set<std::string> examples;
    // The examples show real values, so here the placeholders give way to the word and the address
    // used in them. The lists below keep their placeholders.
    for (const auto& p : pages)
        for (const auto& messages : {both, p.messages})
            for (const std::string& message : messages)
                examples.insert(replaced(replaced(without_line_break(message), "{text}", "hello"),
                                         "{address}", "127.0.0.1"));
    for (const auto& p : pages) {
        SCOPED_TRACE(p.path);
        const std::string page = read_file(p.path);
        ASSERT_FALSE(page.empty()) << "cannot read " << p.path;
        std::set<std::string> printed;
        for (const auto& messages : {both, p.messages})
            for (const std::string& message : messages)
                printed.insert(without_line_break(message));
        // Sets, so a message that a page lists in both sections counts once. Only {port} is filled
        // in, because the messages that name a port were made with the range's lowest one; the
        // other placeholders are the same on both sides.
        std::set<std::string> quoted;
        for (const std::string& message : quoted_messages(page))
            quoted.insert(replaced(message, "{port}", std::to_string(lowest_server_port)));
        // This direction finds messages that the page still quotes though the program has changed
        // or dropped them.
        for (const std::string& message : quoted)
            EXPECT_TRUE(printed.count(message) == 1)
                << p.path << " quotes \"" << message << "\", which its program does not print";
        // The other direction finds messages added to a program and not yet to its page. It sees
        // only those named in the tables above, so a new message needs its place there.
        for (const std::string& message : printed)
            EXPECT_TRUE(quoted.count(message) == 1)
                << p.path << " does not list \"" << message << "\", which its program prints";
        for (const std::string& line : example_lines(page))
            EXPECT_TRUE(is_messages(line, examples))
                << p.path << "'s examples show \"" << line << "\", which the programs do not print";
    }
}

// A number a doc quotes of the programs, and the home it must agree with. The pattern is a regular
// expression whose first group is the number; a space in it stands for any white space, a line
// break too, since prose wraps. A quote of one of the programs' limits is checked against the
// value its home gives; a port shown as an example must lie in the servers' range, and one of the
// spread's servers among its ports; a number that
// only looks like a limit (another program's, a measured figure) says so and is not checked.
enum class quote { equal, example_port, spread_server, not_a_limit };

// Where a limit lives, and its value there; for a number that is no limit, why.
struct home {
    // Compared only in rows of the kind equal. Homes that serve the other kinds hold a 0 that is
    // not used.
    long long value;
    // Printed when a number disagrees, to tell the maintainer where the right one lives.
    const char* name;
};

struct quoted_number {
    const char* doc; // from the source tree's top, or "server --help": what it writes
    // Only the first group is read. Where a phrase holds two numbers, such as the ends of a range,
    // it takes two rows, each with the group around one number and a plain \d+ for the other.
    const char* pattern;
    home from;
    quote kind = quote::equal;
};

// The unit's settings are its own home: the value a line of it sets, such as "RestartSec=" 10.
long long unit_setting(const std::string& name)
{
    const std::string unit = read_file(SOURCE_DIR "/server/udp-echo-server@.service.in");
    std::smatch found;
    // The line break before the name ties it to the start of a line, so a setting that is
    // commented out is not found. The name goes into the pattern as it is, with its equals sign.
    if (!std::regex_search(unit, found, std::regex("\n" + name + "([0-9]+)")))
        return -1;
    return std::stoll(found[1].str());
}

long long rounded_kib(std::size_t bytes)
{
    // To the nearest whole KiB, a half going up: 1535 bytes give 1 and 1536 give 2. The docs say
    // "about" where they quote such sizes.
    return std::lround(static_cast<double>(bytes) / 1024);
}

// This home and those below take their values from the programs' own headers, so a limit changed
// there makes the docs that quote the old one fail.
const home text_bytes{static_cast<long long>(text_size), "text_size (endpoint.h)"};
const home word_bytes{static_cast<long long>(word_limit), "word_limit (endpoint.h)"};
// A request's IPv4 datagram: the word and the IPv4 and UDP headers, 20 and 8 bytes.
const home request_bytes{static_cast<long long>(word_limit) + 28,
                         "word_limit (endpoint.h) and the IPv4 and UDP headers"};
// The length of a full text when each of its bytes takes the longest form, such as a line break
// shown as the four characters \x0a.
const home display_bytes{static_cast<long long>(display_growth * text_size),
                         "display_growth (display.h) times text_size (endpoint.h)"};
const home lowest_port{lowest_server_port, "lowest_server_port (ports.h)"};
const home highest_port{highest_server_port, "highest_server_port (ports.h)"};
const home highest_drawn{highest_drawn_port, "highest_drawn_port (ports.h)"};
const home client_port{lowest_client_port, "lowest_client_port (ports.h)"};
// The same edge as the line above, for prose that says "above" where other prose says "below".
const home service_port{lowest_client_port - 1, "lowest_client_port (ports.h), less one"};
const home answers{budget_answers, "budget_answers (budget.h)"};
// Whole seconds, as the docs quote it; the division drops any part of a second.
const home refill_seconds{budget_refill_ns / 1000000000, "budget_refill_ns (budget.h)"};
const home sources{static_cast<long long>(budget_sources), "budget_sources (budget.h)"};
// Taken from the type itself, so a field added to the table or a change in its layout can make the
// quoted size wrong, even with the same number of sources.
const home budget_kib{rounded_kib(sizeof(budget_table)), "sizeof(budget_table) (budget.h)"};
const home batch{batch_size, "batch_size (batch.h)"};
const home batch_but_one{batch_size - 1, "batch_size (batch.h), less one"};
const home batch_kib{rounded_kib(sizeof(datagram_batch)), "sizeof(datagram_batch) (batch.h)"};
const home log_bytes{static_cast<long long>(log_buffer_size), "log_buffer_size (log_output.h)"};
// The same buffer as the line above, because some docs give its size in bytes and others in KiB.
const home log_kib{rounded_kib(log_buffer_size), "log_buffer_size (log_output.h)"};
const home wait_seconds{answer_wait_ms / 1000, "answer_wait_ms (text_datagram.h)"};
const home notice_seconds{notice_patience_ns / 1000000000, "notice_patience_ns (notify.h)"};
// Read from the unit's file while the program starts. It must stand above quoted_numbers, which
// copies each home when it is set up and would otherwise copy this one before it had its value.
const home restart_seconds{unit_setting("RestartSec="),
                           "RestartSec= (server/udp-echo-server@.service.in)"};
const home public_port{spread_port, "spread_port (slots.h)"};
const home first_spread_server{first_server_port, "first_server_port (slots.h)"};
const home last_spread_server{last_server_port, "last_server_port (slots.h)"};
const home fewest{fewest_servers, "fewest_servers (host_copy.h)"};
const home most{most_servers, "most_servers (slots.h)"};
const home slots{slot_count, "slot_count (slots.h)"};
// Used by rows that are checked against a range and not against one value, so its 0 is not
// compared with the doc.
const home example{0, "a port of the servers' range"};
// The lower end of the ports that tests/README.md gives for the tests; the next line is the upper
// end.
const home test_port_low{lowest_server_port + 1, "lowest_server_port (ports.h), and one"};
const home test_port_high{highest_server_port - 1, "highest_server_port (ports.h), less one"};

// To quote a limit in a doc, add a row with enough of the words around it to tell it from other
// numbers. A pattern that matches in several places checks each of them. Full stops, brackets and
// other signs that mean something in a regular expression need two backslashes here.
const std::vector<quoted_number> quoted_numbers = {
    {"README.md", "build/release/bin/server (\\d+)", example, quote::example_port},
    {"README.md", "server on port (\\d+)", example, quote::example_port},
    {"README.md", "client localhost (\\d+)", example, quote::example_port},
    {"README.md", "Bind Complete on (\\d+)!", example, quote::example_port},
    {"README.md", "UDP:127\\.0\\.0\\.1:(\\d+)", example, quote::example_port},
    {"README.md", "udp-echo-server@(\\d+)", example, quote::example_port},
    {"README.md", "udp-echo-server-(\\d+)\\.log", example, quote::example_port},
    {"README.md", "in range \\[(\\d+),", lowest_port},
    {"README.md", "in range \\[\\d+, (\\d+)\\]", highest_port},
    {"README.md", "within (\\d+) seconds", wait_seconds},

    {"BUILDING.md", "the spread of port (\\d+)", example, quote::example_port},
    {"BUILDING.md", "/bin/server (\\d+)", example, quote::example_port},
    {"BUILDING.md", "(\\d+) random datagrams", {0, "echo_load's count"}, quote::not_a_limit},
    {"BUILDING.md", "the client's (\\d+)-second limit", wait_seconds},

    {"docs/design.md", "one (\\d+)-byte buffer in the client", text_bytes},
    {"docs/design.md", "buffer in the client, (\\d+) in the server", batch},
    {"docs/design.md", "\\((\\d+) bytes on a pipe", {0, "the C library's"}, quote::not_a_limit},
    {"docs/design.md",
     "some (\\d+) KiB, the name service's",
     {0, "the C library's"},
     quote::not_a_limit},
    {"docs/design.md", "is static, about (\\d+) KiB", budget_kib},
    {"docs/design.md", "its log buffer \\(below\\), (\\d+) KiB", log_kib},
    {"docs/design.md", "port below (\\d+)", client_port},
    {"docs/design.md", "ports below (\\d+) are refused", client_port},
    {"docs/design.md", "services below (\\d+)", client_port},
    {"docs/design.md", "another port above (\\d+)", service_port},
    {"docs/design.md", "its port \\(above (\\d+)", service_port},
    {"docs/design.md", "room for (\\d+) sources", sources},
    {"docs/design.md", "must bring (\\d+) new sources", sources},
    {"docs/design.md", "takes up to (\\d+) waiting", batch},
    {"docs/design.md", "calls for up to (\\d+) datagrams", batch},
    {"docs/design.md", "\\((\\d+) texts of", batch},
    {"docs/design.md", "texts of (\\d+) bytes", text_bytes},
    {"docs/design.md", "about (\\d+) KiB, in the loop's frame", batch_kib},
    {"docs/design.md", "waits only for (\\d+) log lines", batch_but_one},
    {"docs/design.md", "writes of up to (\\d+) bytes", log_bytes},
    {"docs/design.md", "log line is at most (\\d+) bytes", display_bytes},
    {"docs/design.md", "cut to (\\d+) bytes", word_bytes},
    {"docs/design.md", "inside the (\\d+)-byte buffer", text_bytes},
    {"docs/design.md", "a limit, (\\d+) seconds", wait_seconds},
    {"docs/design.md", "request of at most (\\d+) bytes", request_bytes},
    {"docs/design.md", "a burst of (\\d+) lines", {0, "journald's default"}, quote::not_a_limit},
    {"docs/design.md", "had (\\d+) answers", {0, "a measured figure"}, quote::not_a_limit},
    {"docs/design.md", "every (\\d+) seconds", restart_seconds},

    {"server/server.1", "must lie in (\\d+) to", lowest_port},
    {"server/server.1", "must lie in \\d+ to (\\d+)", highest_port},
    {"server/server.1", "a port in (\\d+) to \\d+ is drawn", lowest_port},
    {"server/server.1", "a port in \\d+ to (\\d+) is drawn", highest_drawn},
    {"server/server.1", "at most (\\d+) bytes of a datagram", text_bytes},
    {"server/server.1", "takes up to (\\d+) waiting", batch},
    {"server/server.1", "\\.B (\\d+)xyz", example, quote::example_port},
    {"server/server.1", "is (\\d+) and a text without", example, quote::example_port},
    {"server/server.1", "blocks of up to (\\d+) bytes", log_bytes},
    {"server/server.1", "in range \\[(\\d+),", lowest_port},
    {"server/server.1", "in range \\[\\d+, (\\d+)\\]", highest_port},
    {"server/server.1", "for up to (\\d+) seconds", notice_seconds},
    {"server/server.1", "port below (\\d+)", client_port},
    {"server/server.1", "services below (\\d+)", client_port},
    {"server/server.1", "another port above (\\d+)", service_port},
    {"server/server.1", "on a port in (\\d+) to \\d+,", lowest_port},
    {"server/server.1", "on a port in \\d+ to (\\d+),", highest_port},
    {"server/server.1", "has a budget: (\\d+) answers", answers},
    {"server/server.1", "up to (\\d+)\\.", answers},
    {"server/server.1", "by one (a) second", refill_seconds},
    {"server/server.1", "about (\\d+) times each way", answers},
    {"server/server.1", "ephemeral ports begin at (\\d+)", {0, "FreeBSD's"}, quote::not_a_limit},
    {"server/server.1", "or (\\d+) in a row", answers},
    {"server/server.1", "kept for the (\\d+) sources", sources},
    {"server/server.1", "server (\\d+)\\\\fP", example, quote::example_port},
    {"server/server.1", "Bind Complete on (\\d+)!", example, quote::example_port},
    {"server/server.1", "client 127\\.0\\.0\\.1 (\\d+)", example, quote::example_port},

    {"client/client.1", "75536 is port (\\d+)", {0, "the low 16 bits"}, quote::not_a_limit},
    {"client/client.1", "longer than (\\d+) bytes", word_bytes},
    {"client/client.1", "to its first (\\d+) bytes", word_bytes},
    {"client/client.1", "at most (\\d+) of them", text_bytes},
    {"client/client.1", "within (\\d+) seconds", wait_seconds},
    {"client/client.1", "server (\\d+)\\\\fP", example, quote::example_port},
    {"client/client.1", "Bind Complete on (\\d+)!", example, quote::example_port},
    {"client/client.1", "client 127\\.0\\.0\\.1 (\\d+)", example, quote::example_port},
    {"client/client.1", "client localhost (\\d+)", example, quote::example_port},

    {"bench/README.md", "`batch_echo`: up to (\\d+) datagrams", batch},

    {"server --help", "reach port \\((\\d+) to", lowest_port},
    {"server --help", "to (\\d+)\\) to their", highest_port},
    {"server --help", "one in (\\d+) to", lowest_port},
    {"server --help", "one in \\d+ to (\\d+) is drawn", highest_drawn},

    {"tests/README.md", "one of (\\d+)\\.\\.", test_port_low},
    {"tests/README.md", "one of \\d+\\.\\.(\\d+)", test_port_high},
    {"tests/README.md", "by number \\((\\d+),", lowest_port},
    {"tests/README.md", "by number \\(\\d+, (\\d+),", example, quote::example_port},
    {"tests/README.md", "by number \\(\\d+, \\d+, (\\d+),", highest_port},
    {"tests/README.md", "the spread of port (\\d+)", example, quote::example_port},
    {"tests/README.md", "`@(010002)`", example, quote::example_port},
    {"docs/scaling.md", "udp-echo-server@(\\d+)(?![\\d\\[])", example, quote::example_port},
    {"docs/scaling.md", "udp-echo-announce@(\\d+)", example, quote::example_port},
    {"docs/scaling.md", "@(0\\d+)", example, quote::example_port},
    {"docs/scaling.md", "a server on (\\d+)", example, quote::example_port},
    {"docs/scaling.md", "ports (\\d+) and up", first_spread_server},
    {"docs/scaling.md", "ports from (\\d+) on", first_spread_server},
    {"docs/scaling.md", "(\\d+) first:", first_spread_server},
    {"docs/scaling.md", "public port (\\d+)", public_port},
    {"docs/scaling.md", "on port (\\d+) first", public_port},
    {"docs/scaling.md", "stays on port (\\d+)", public_port},
    {"docs/scaling.md", "datagrams to port (\\d+)", public_port},
    {"docs/scaling.md", "ports back to (\\d+)", public_port},
    {"docs/scaling.md", "comes from port (\\d+)", public_port},
    {"docs/scaling.md", "broadcasts to port (\\d+)", public_port},
    {"docs/scaling.md", "sends to port (\\d+)", public_port},
    {"docs/scaling.md", "leaves from (\\d+)", public_port},
    {"docs/scaling.md", "its answer from (\\d+)", public_port},
    {"docs/scaling.md", "for four\\), not (\\d+)", public_port},
    {"docs/scaling.md", "client of port (\\d+)", public_port},
    {"docs/scaling.md", "\\n(\\d+) slots, and a map", slots},
    {"docs/scaling.md", "mod (\\d+)` with", slots},
    {"docs/scaling.md", "program's (\\d+) slots", slots},
    {"docs/scaling.md", "servers \\((\\d+) to \\d+\\)", first_spread_server},
    {"docs/scaling.md", "servers \\(\\d+ to (\\d+)\\)", last_spread_server},
    {"docs/scaling.md", "\\((\\d+) to \\d+ for four", first_spread_server},
    {"docs/scaling.md", "\\(\\d+ to (\\d+) for four", example, quote::spread_server},
    {"docs/scaling.md", "slots of (\\d+) to", example, quote::spread_server},
    {"docs/scaling.md", "slots of \\d+ to (\\d+)", example, quote::spread_server},
    {"docs/scaling.md", "next of (\\d+) to", example, quote::spread_server},
    {"docs/scaling.md", "next of \\d+ to (\\d+)", example, quote::spread_server},
    {"docs/scaling.md", "asking at (\\d+)", example, quote::spread_server},
    {"docs/scaling.md", "\\n(\\d+) to both", example, quote::spread_server},
    {"docs/scaling.md", "datagram to (\\d+) sent", example, quote::spread_server},
    {"docs/scaling.md", "after \\d+ to (\\d+)", example, quote::spread_server},
    {"docs/scaling.md", "ports? in (\\d+) to \\d+", lowest_port},
    {"docs/scaling.md", "ports? in \\d+ to (\\d+)", highest_port},
    {"docs/scaling.md", "servers' ports (\\d+) to \\d+", lowest_port},
    {"docs/scaling.md", "servers' ports \\d+ to (\\d+)", highest_port},
    {"docs/scaling.md", "udp dport (\\d+)-\\d+", lowest_port},
    {"docs/scaling.md", "udp dport \\d+-(\\d+)", highest_port},
    {"docs/scaling.md", "other port above (\\d+)", service_port},
    {"docs/scaling.md", "over (\\d+) slots", {0, "another scheme's figure"}, quote::not_a_limit},
    {"docs/scaling.md",
     "set of (\\d+) slots",
     {0, "the shell command's, measured"},
     quote::not_a_limit},
    {"docs/scaling.md",
     "the (\\d+) slots gave",
     {0, "the shell command's, measured"},
     quote::not_a_limit},
    {"docs/scaling.md", "some (\\d+) slots", {0, "a measured figure"}, quote::not_a_limit},
    {"docs/scaling.md", "before the last (\\d+) of", {0, "a measured figure"}, quote::not_a_limit},
    {"docs/scaling.md",
     "(\\d+) of them in the first",
     {0, "a measured figure"},
     quote::not_a_limit},
    {"docs/scaling.md", "got all (\\d+) answered", {0, "a measured figure"}, quote::not_a_limit},
    {"spread/udp-echo-spread.1", "spread UDP port (\\d+)", public_port},
    {"spread/udp-echo-spread.1", "to UDP port (\\d+)", public_port},
    {"spread/udp-echo-spread.1", "answer port (\\d+)", public_port},
    {"spread/udp-echo-spread.1", "spread of UDP port (\\d+)", public_port},
    {"spread/udp-echo-spread.1", "ports (\\d+) to \\d+ \\+", first_spread_server},
    {"spread/udp-echo-spread.1", "ports \\d+ to (\\d+) \\+", public_port},
    {"spread/udp-echo-spread.1", "one of (\\d+)", slots},
    {"spread/udp-echo-spread.1", "servers, (\\d+) to \\d+", fewest},
    {"spread/udp-echo-spread.1", "servers, \\d+ to (\\d+)", most},
    {"spread/udp-echo-spread.1", "B (0\\d+)", example, quote::example_port},
    {"spread/udp-echo-spread.1", "is port (\\d+)", example, quote::spread_server},
    {"spread/udp-echo-spread.1", "\\(ports (\\d+) to \\d+\\)", first_spread_server},
    {"spread/udp-echo-spread.1", "\\(ports \\d+ to (\\d+)\\)", example, quote::spread_server},
    {"spread/udp-echo-spread.1", "in it now: ((?:\\d+ )*\\d+)", example, quote::spread_server},
    {"server/udp-echo-server@.service.8", "udp-echo-server@(\\d+)", example, quote::example_port},
    {"server/udp-echo-server@.service.8", "B @(0\\d+)", example, quote::example_port},
    {"server/udp-echo-server@.service.8", "ports (\\d+) and up", first_spread_server},
    {"server/udp-echo-server@.service.8", "spread of port (\\d+)", public_port},
    {"server/udp-echo-server@.service.8", "spread of UDP port (\\d+)", public_port},
    {"server/udp-echo-server@.service.8", "client of port (\\d+)", public_port},
    {"server/udp-echo-server@.service.8", "serves port (\\d+)", example, quote::example_port},
    {"server/udp-echo-server@.service.8", "port \\(above (\\d+)", service_port},
    {"server/udp-echo-server@.service.8", "any port above (\\d+)", service_port},
};

// The docs whose every number that looks like a limit of the programs must have a row above.
// bench/ is not among them: it holds measured figures, each with its date.
const char* const swept_docs[] = {"README.md",
                                  "BUILDING.md",
                                  "docs/design.md",
                                  "docs/scaling.md",
                                  "server/server.1",
                                  "client/client.1",
                                  "spread/udp-echo-spread.1",
                                  "server/udp-echo-server@.service.8",
                                  "tests/README.md",
                                  "server --help"};

// A doc's text; the server's --help is its own.
std::string doc_text(const std::string& doc)
{
    // Runs the program each time it is asked for, so the rows check the help as this build prints
    // it.
    if (doc == "server --help")
        return run(server_path, {"--help"}).out;
    return read_file(std::string(SOURCE_DIR) + "/" + doc);
}

// What a number must not be quoted as without a row: a value of one of the homes, or any port of
// the servers' range.
bool looks_like_a_limit(long long number)
{
    // Homes left out of this list, such as batch or wait_seconds, are checked where a row quotes
    // them, but an equal number elsewhere is not asked to have a row unless it falls in the range
    // below.
    for (const home& limit : {text_bytes, word_bytes, request_bytes, display_bytes, client_port,
                              service_port, sources, log_bytes, slots})
        if (number == limit.value)
            return true;
    // Both ends are included, as in the check of the example ports.
    return number >= lowest_server_port && number <= highest_server_port;
}

int line_at(const std::string& text, std::size_t at)
{
    return 1 +
           static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

// Every number a row finds in its doc agrees with its home, and every row still finds one; in
// the swept docs, no number that looks like a limit is left without a row. A failure names the
// doc and its line.
TEST(Docs, QuoteTheProgramsLimitsAsTheirHomesGiveThem)
{
    // For each doc, the places of the numbers that rows have found, each from its first digit to
    // one past its last. The first loop fills it for all the rows before the second asks it about
    // any number.
    std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> covered;
    for (const quoted_number& row : quoted_numbers) {
        const std::string doc = doc_text(row.doc);
        ASSERT_FALSE(doc.empty()) << "cannot read " << row.doc;
        // Every space in the pattern becomes "one or more white space characters", so a phrase is
        // still found when the prose is wrapped at another place.
        const std::regex pattern(replaced(row.pattern, " ", "\\s+"));
        // Counts each match, those of the kind not_a_limit too, so such a row must also still find
        // its phrase.
        std::size_t found = 0;
        for (auto match = std::sregex_iterator(doc.begin(), doc.end(), pattern);
             match != std::sregex_iterator(); ++match, ++found) {
            const auto at = static_cast<std::size_t>(match->position(1));
            // Kept as text so that its length gives the place's end. A number with a leading zero,
            // such as 010002, is read as decimal and gives 10002.
            const std::string quoted = (*match)[1].str();
            // Done before the kind is looked at: a number marked as no limit is covered as well,
            // which is the whole use of such a row.
            covered[row.doc].emplace_back(at, at + quoted.size());
            const std::string where = std::string(row.doc) + ":" + std::to_string(line_at(doc, at));
            if (row.kind == quote::not_a_limit)
                continue;
            // "a" second is one.
            const long long number = quoted == "a" ? 1 : std::stoll(quoted);
            // The two kinds for examples accept any port of their range, so a doc may choose its
            // example freely. Only a limit must equal its home's value.
            if (row.kind == quote::spread_server)
                EXPECT_TRUE(number >= first_server_port && number <= last_server_port)
                    << where << ": " << number << " is none of the spread's servers' ports, "
                    << first_server_port << " to " << last_server_port << " (slots.h)";
            else if (row.kind == quote::example_port)
                EXPECT_TRUE(number >= lowest_server_port && number <= highest_server_port)
                    << where << ": the example port " << number
                    << " is outside the servers' range, " << lowest_server_port << " to "
                    << highest_server_port << " (ports.h)";
            else
                EXPECT_EQ(number, row.from.value) << where << ": quotes " << number << " where "
                                                  << row.from.name << " gives " << row.from.value;
        }
        // A row that finds nothing would check nothing and still pass, so rewording the doc's
        // phrase has to fail here.
        EXPECT_GT(found, 0u) << row.doc << " no longer quotes /" << row.pattern
                             << "/: mend the doc, or its row in quoted_numbers";
    }
    // The rows above check only the phrases they know. This sweep reads each number in the docs,
    // to find a limit quoted in words that no row matches.
    for (const char* name : swept_docs) {
        const std::string doc = doc_text(name);
        for (std::size_t at = 0; at < doc.size();) {
            // The cast matters for bytes above 127 in a doc's UTF-8 text: where char is signed
            // they are negative, and isdigit is not defined for such values.
            if (!std::isdigit(static_cast<unsigned char>(doc[at]))) {
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < doc.size() && std::isdigit(static_cast<unsigned char>(doc[end])))
                ++end;
            // A part of a dotted address or of a decimal is no number of its own.
            const bool dotted = (at > 0 && doc[at - 1] == '.') ||
                                (end + 1 < doc.size() && doc[end] == '.' &&
                                 std::isdigit(static_cast<unsigned char>(doc[end + 1])));
            // At most 9 digits are read, which always fit, so stoll cannot throw on a long run of
            // digits. The length is tested first for that reason.
            if (!dotted && end - at < 10 &&
                looks_like_a_limit(std::stoll(doc.substr(at, end - at)))) {
                bool has_row = false;
                // The number need only lie inside a row's place, as one group may take in a whole
                // list of ports. A doc without rows has no places here, so each number in it that
                // looks like a limit is reported.
                for (const auto& [from, to] : covered[name])
                    has_row = has_row || (from <= at && end <= to);
                EXPECT_TRUE(has_row)
                    << name << ":" << line_at(doc, at) << ": quotes " << doc.substr(at, end - at)
                    << ", which looks like a limit of the programs, with no row "
                       "in quoted_numbers to check it against its home";
            }
            // Goes on after the whole number; one step at a time would read the tail of a long
            // number as another number.
            at = end;
        }
    }
}

} // namespace
