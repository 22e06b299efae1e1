/*
 * Holds the log parser to the exact shape of a line, then the reader to logs that come in pieces
 * or contain lines that are no record. These tests work on strings in memory. The remaining ones
 * run a shell that prints a log in two steps, and check that the wait functions find its records
 * and that a malformed line fails the test that waits. The constants opening and two_records are
 * shared, and the opening has to be fed first, since the reader takes records only after a bind
 * line.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "endpoint.h"
#include "log_record.h"
#include "peer.h"

namespace {

// Each line as the server writes it, and lines it never writes, which must read as no record: a
// test that reads the log by its records then fails on a line of the wrong shape.
TEST(LogRecord, ReadsExactlyTheLinesTheServerWrites)
{
    // An empty record means that the line must be refused. The lines carry no line break, because
    // parse_log_record takes them without one.
    const struct {
        const char* name;
        std::string line;
        std::optional<log_record> record;
    } cases[] = {
        {"plain", "Received: 'hello' | Sender IP: '127.0.0.1'", log_record{"hello", "127.0.0.1"}},
        {"empty text", "Received: '' | Sender IP: '10.0.0.2'", log_record{"", "10.0.0.2"}},
        {"line break as written", "Received: 'it's\\x0asplit' | Sender IP: '192.0.2.1'",
         log_record{"it's\nsplit", "192.0.2.1"}},
        {"backslash", "Received: 'C:\\\\tmp' | Sender IP: '0.0.0.0'",
         log_record{"C:\\tmp", "0.0.0.0"}},
        {"text that looks escaped", "Received: '\\\\x41' | Sender IP: '1.2.3.4'",
         log_record{"\\x41", "1.2.3.4"}},
        {"text holding the separator",
         "Received: 'a' | Sender IP: '1.2.3.4' | Sender IP: '255.255.255.255'",
         log_record{"a' | Sender IP: '1.2.3.4", "255.255.255.255"}},
        {"text holding a whole record", "Received: 'a\\x0aReceived: 'b' | Sender IP: '1.1.1.1'",
         log_record{"a\nReceived: 'b", "1.1.1.1"}},
        {"UTF-8 as itself", "Received: 'caff\xc3\xa8' | Sender IP: '127.0.0.2'",
         log_record{"caff\xc3\xa8", "127.0.0.2"}},
        {"hidden character escaped", "Received: '\\xe2\\x80\\xa8' | Sender IP: '127.0.0.1'",
         log_record{"\xe2\x80\xa8", "127.0.0.1"}},
        {"bytes of no character", "Received: '\\x80\\xff\\xfe' | Sender IP: '127.0.0.1'",
         log_record{"\x80\xff\xfe", "127.0.0.1"}},
        {"a text's size",
         "Received: '" + std::string(text_size, 'x') + "' | Sender IP: '127.0.0.1'",
         log_record{std::string(text_size, 'x'), "127.0.0.1"}},
        {"past a text's size",
         "Received: '" + std::string(text_size + 1, 'x') + "' | Sender IP: '127.0.0.1'",
         {}},
        {"opening line", "Socket created!", {}},
        {"bind line", "Bind Complete on 10000!", {}},
        {"empty line", "", {}},
        {"first half of a line cut by a raw break", "Received: 'it's", {}},
        {"second half", "split' | Sender IP: '127.0.0.1'", {}},
        {"raw control byte", "Received: 'a\x1b[2J' | Sender IP: '127.0.0.1'", {}},
        {"raw line separator", "Received: '\xe2\x80\xa8' | Sender IP: '127.0.0.1'", {}},
        {"character escaped that shows as itself",
         "Received: '\\xc3\\xa8' | Sender IP: '127.0.0.1'",
         {}},
        {"printable byte escaped", "Received: '\\x41' | Sender IP: '127.0.0.1'", {}},
        {"uppercase escape", "Received: '\\x0A' | Sender IP: '127.0.0.1'", {}},
        {"zero byte", "Received: 'a\\x00' | Sender IP: '127.0.0.1'", {}},
        {"lone backslash", "Received: 'a\\b' | Sender IP: '127.0.0.1'", {}},
        {"escape cut short", "Received: 'a\\x0' | Sender IP: '127.0.0.1'", {}},
        {"leading zero in the address", "Received: 'a' | Sender IP: '127.0.0.01'", {}},
        {"part past 255", "Received: 'a' | Sender IP: '256.0.0.1'", {}},
        {"three parts", "Received: 'a' | Sender IP: '127.0.1'", {}},
        {"no closing quote", "Received: 'a' | Sender IP: '127.0.0.1", {}},
        {"something after it", "Received: 'a' | Sender IP: '127.0.0.1' ", {}},
        {"carriage return left", "Received: 'a' | Sender IP: '127.0.0.1'\r", {}},
        {"no address", "Received: 'a'", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = parse_log_record(c.line);
        // Fatal on a mismatch, so that c.record is known to hold a value wherever it is read
        // below.
        ASSERT_EQ(record.has_value(), c.record.has_value());
        if (record) {
            EXPECT_EQ(record->text, c.record->text);
            EXPECT_EQ(record->address, c.record->address);
        }
    }
}

const std::string opening = "Socket created!\nBind Complete on 10000!\n";
const std::string two_records = "Received: 'a\\x0ab' | Sender IP: '127.0.0.1'\n"
                                "Received: 'c' | Sender IP: '10.0.0.2'\n";

// A pipe gives a log in pieces cut anywhere, a line's text or its escapes included.
TEST(LogRecord, ReadsALogCutAnywhere)
{
    // The last line has no break, so wherever the cuts fall it must stay in rest and count neither
    // as a record nor as malformed.
    const std::string log = opening + two_records + "Received: 'not yet";
    for (std::size_t cut = 0; cut <= log.size(); ++cut) {
        // Starting at cut makes the middle piece empty at first, and a cut at 0 or at the end
        // gives empty outer pieces. Steps of 7 keep the number of pairs down, while cut itself
        // still visits every position.
        for (std::size_t second = cut; second <= log.size(); second += 7) {
            SCOPED_TRACE(std::to_string(cut) + " " + std::to_string(second));
            log_reader reader;
            reader.feed(std::string_view(log).substr(0, cut));
            reader.feed(std::string_view(log).substr(cut, second - cut));
            reader.feed(std::string_view(log).substr(second));
            ASSERT_EQ(reader.opening,
                      (std::vector<std::string>{"Socket created!\n", "Bind Complete on 10000!\n"}));
            ASSERT_EQ(texts_and_addresses(reader.records),
                      (std::vector<text_and_address>{{"a\nb", "127.0.0.1"}, {"c", "10.0.0.2"}}));
            ASSERT_EQ(reader.malformed, 0u);
            ASSERT_EQ(reader.rest, "Received: 'not yet");
        }
    }
}

TEST(LogRecord, KeepsApartWhatIsNoRecordAndCountsWhatItDoesNotKeep)
{
    log_reader reader;
    reader.keep = false;
    // The raw break splits one line into two, and neither half is a record: hence 2 malformed, and
    // 2 + 2 = 4 records from the good lines around them. The last of those is c.
    reader.feed(opening + two_records + "Received: 'raw\nbreak' | Sender IP: '127.0.0.1'\n" +
                two_records);
    EXPECT_EQ(reader.count, 4u);
    EXPECT_TRUE(reader.records.empty());
    ASSERT_TRUE(reader.last.has_value());
    EXPECT_EQ(reader.last->text, "c");
    EXPECT_EQ(reader.malformed, 2u);
    EXPECT_EQ(reader.malformed_lines,
              (std::vector<std::string>{"Received: 'raw\n", "break' | Sender IP: '127.0.0.1'\n"}));
}

// A stand-in for a server's log, written in two steps by a program of the test's own, which then
// stays until it is stopped.
running_server writer_of(const std::string& first, const std::string& second)
{
    running_server server;
    // The shell takes the two texts as $0 and $1, and printf '%s' prints them as they are, so an
    // escape such as \x0a reaches the log as four characters. The exec puts the last sleep in the
    // shell's place, so that the spawned process is the one that stays and no child of it is left
    // when it is stopped.
    server.process =
        spawn("/bin/sh", {"-c", "printf '%s' \"$0\"; sleep 0.2; printf '%s' \"$1\"; exec sleep 60",
                          first, second});
    // The number in the bind line of opening; the shell itself listens on no port.
    server.port = 10000;
    return server;
}

TEST(LogRecord, WaitsForRecordsOfAServersLog)
{
    // The first step stops inside a record's text, just before its escape, so the first record is
    // complete only after the pause and the reader has to join the two parts.
    running_server server =
        writer_of(opening + "Received: 'a", "\\x0ab' | Sender IP: '127.0.0.1'\n"
                                            "Received: 'c' | Sender IP: '10.0.0.2'\n");
    // Declared after server, so it is destroyed first, while server still exists.
    const stop_at_exit guard{server.process};
    ASSERT_TRUE(wait_for_records(server, 2));
    EXPECT_EQ(texts(log_records(server)), (std::vector<std::string>{"a\nb", "c"}));
    // The second argument passes over that many records from the start, here the first one. The
    // waits below use it the same way, so c is found from 1 on, but a\nb, which is record 0, is
    // not.
    EXPECT_EQ(texts(log_records(server, 1)), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(wait_for_record(server, "c", 1));
    // A short limit, because this record never comes and the writer prints nothing more.
    EXPECT_FALSE(wait_for_record(server, "a\nb", 1, milliseconds(300)));
}

TEST(LogRecord, FailsATestWhoseServerLogsALineThatIsNoRecord)
{
    // The macro wants exactly one non-fatal failure, with the given words in its message. The
    // EXPECT_FALSE lines inside must therefore hold, or they would add failures of their own. The
    // raw break makes two malformed lines, which is the 2 in the message.
    EXPECT_NONFATAL_FAILURE(
        {
            running_server server =
                writer_of(opening, "Received: 'raw\nbreak' | Sender IP: '127.0.0.1'\n");
            const stop_at_exit guard{server.process};
            // The waits end at the line, long before the writer does.
            EXPECT_FALSE(wait_for_records(server, 1, patience));
            EXPECT_FALSE(wait_for_record(server, "anything", 0, patience));
            EXPECT_FALSE(has_ended(server.process));
        },
        "logged 2 lines that are no record: Received: 'raw\nbreak'");
}

} // namespace
