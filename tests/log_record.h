#ifndef ECHO_TESTS_LOG_RECORD_H
#define ECHO_TESTS_LOG_RECORD_H

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A server's log read once into records: a test names the fields it is about, so that a field the
// line gains touches the formatter, this parser and the tests about that field alone.

// One datagram's line of the log.
struct log_record {
    std::string text;    // the text as the server took it, read back from its display form
    std::string address; // the sender's address, dotted
};

// Reads one line, without its line break, as the server writes a datagram's; nothing if it is
// not exactly such a line (an opening line, a line cut in two, a text not in display form).
std::optional<log_record> parse_log_record(std::string_view line);

// A log read as it comes, in pieces cut anywhere: each whole line is read once, and a line not
// yet ended waits for its break. The lines up to the bind line are the opening; every line after
// it must be a record, and one that is not is kept apart as malformed.
struct log_reader {
    bool keep = true; // false keeps no records, only their count and the last, for a long log
    std::vector<std::string> opening; // each with its line break
    std::vector<log_record> records;
    std::size_t count = 0; // records read, kept or not
    std::optional<log_record> last;
    std::size_t malformed = 0;
    std::vector<std::string> malformed_lines; // the first few, for a failure's message
    std::size_t fed = 0;                      // bytes read in all
    std::string rest;                         // a line not yet ended

    void feed(std::string_view bytes);
};

// The records among lines that are not all the server's, such as a journal's, where the
// manager's own lines come between them: every line read as parse_log_record reads it, and the
// lines that are no record passed over.
std::vector<log_record> records_among(std::string_view lines);

// The opening lines of a log, as one text.
std::string opening_of(const log_reader& log);

// The fields of each record that a test compares: gtest prints these readably.
using text_and_address = std::pair<std::string, std::string>;
std::vector<std::string> texts(const std::vector<log_record>& records);
std::vector<text_and_address> texts_and_addresses(const std::vector<log_record>& records);
// Whether one of the records holds text.
bool has_text(const std::vector<log_record>& records, const std::string& text);

std::ostream& operator<<(std::ostream& out, const log_record& record);

#endif
