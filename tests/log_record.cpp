/*
 * Turns log lines back into records, and takes a line only if its text, shown again, gives the
 * same bytes. log_reader::feed cuts the pieces it is given into lines and hands those after the
 * bind line to parse_log_record, as records_among does with a complete text. The parser strips the
 * fixed parts, read_back decodes the text and has is_shown_as check it, and is_dotted checks the
 * address. The functions at the end pick fields out of the records for tests to compare.
 */
#include "log_record.h"
#include "endpoint.h"

#include <cstdio>

namespace {

constexpr std::string_view before_text = "Received: '";
constexpr std::string_view before_address = "' | Sender IP: '";
constexpr std::string_view after_address = "'";
// A receive keeps text_size bytes of a datagram, and stops at a zero byte.
constexpr std::size_t longest_text = text_size;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1; // the form writes lowercase digits only
}

// The length of the valid UTF-8 sequence of two to four bytes at at, of left, or 0.
std::size_t sequence_at(const unsigned char* at, std::size_t left)
{
    const unsigned char lead = at[0];
    std::size_t length = 0;
    // The range of the second byte, narrowed below for four leads: after e0 and f0 a lower one
    // would encode a point that fits a shorter sequence, after ed a higher one would be a
    // surrogate, and after f4 it would pass U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4;
    else
        return 0;
    if (lead == 0xe0)
        low = 0xa0;
    if (lead == 0xed)
        high = 0x9f;
    if (lead == 0xf0)
        low = 0x90;
    if (lead == 0xf4)
        high = 0x8f;
    // The length is compared first, so that at[1] and the bytes after it are read only when they
    // are there.
    if (left < length || at[1] < low || at[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (at[i] < 0x80 || at[i] > 0xbf)
            return 0;
    return length;
}

// The code point of a valid sequence.
unsigned code_point(const unsigned char* at, std::size_t length)
{
    // The mask keeps the lead's own bits: 0x1f for two bytes, 0x0f for three, 0x07 for four. For
    // e2 80 a8 the point goes from 0x2 to 0x80 to 0x2028.
    unsigned point = at[0] & (0x7fu >> length);
    for (std::size_t i = 1; i < length; ++i)
        point = point << 6 | (at[i] & 0x3fu);
    return point;
}

// Points that would act on the display rather than show: control characters, the line and
// paragraph separators, and the marks that change text direction. The caller passes sequences of
// two bytes or more, so the first range begins at 0x80 in practice.
bool is_hidden(unsigned point)
{
    return point <= 0x9f || (point >= 0x2028 && point <= 0x202e) ||
           (point >= 0x2066 && point <= 0x2069);
}

// Walks a form against the display form of a text, written afresh byte by byte: a form read
// back is the server's only if the same text shows as the same bytes. Compared as it goes, so
// that a log of millions of lines is read as fast as a server writes it.
struct form_check {
    const char* at;
    const char* end;

    bool plain(unsigned char byte)
    {
        // The cast matters where char is signed: a byte such as 0xc3 would otherwise be negative
        // and never equal the unsigned one.
        if (at == end || static_cast<unsigned char>(*at) != byte)
            return false;
        ++at;
        return true;
    }
    bool escaped(unsigned char byte)
    {
        constexpr char digits[] = "0123456789abcdef";
        if (end - at < 4 || at[0] != '\\' || at[1] != 'x' || at[2] != digits[byte >> 4] ||
            at[3] != digits[byte & 0xf])
            return false;
        at += 4;
        return true;
    }
};

// Each byte of the text moves the check forward by what the form must hold there: two backslashes
// for a backslash, the byte itself for printable ASCII, four characters for an escape. A byte that
// begins no valid sequence is escaped alone, and the next one is judged afresh.
bool is_shown_as(const unsigned char* text, std::size_t length, std::string_view form)
{
    form_check check{form.data(), form.data() + form.size()};
    for (std::size_t i = 0; i < length;) {
        const unsigned char byte = text[i];
        if (byte == '\\') {
            if (!check.plain('\\') || !check.plain('\\'))
                return false;
            ++i;
        } else if (byte >= 0x20 && byte < 0x7f) {
            if (!check.plain(byte))
                return false;
            ++i;
        } else if (const std::size_t sequence = sequence_at(text + i, length - i); sequence == 0) {
            if (!check.escaped(byte))
                return false;
            ++i;
        } else {
            // Decided once for the whole sequence, so its bytes are either all escaped or all
            // plain, never a mixture.
            const bool hidden = is_hidden(code_point(text + i, sequence));
            for (std::size_t k = 0; k < sequence; ++k)
                if (!(hidden ? check.escaped(text[i + k]) : check.plain(text[i + k])))
                    return false;
            i += sequence;
        }
    }
    // Anything left over in the form has no byte of the text behind it.
    return check.at == check.end;
}

// Reads a display form back; nothing for bytes the form never writes.
std::optional<std::string> read_back(std::string_view form)
{
    unsigned char text[longest_text];
    std::size_t length = 0;
    for (const char *at = form.data(), *end = at + form.size(); at < end; ++length) {
        if (length == longest_text)
            return std::nullopt;
        if (*at != '\\') {
            text[length] = static_cast<unsigned char>(*at++);
        } else if (end - at >= 2 && at[1] == '\\') {
            text[length] = '\\';
            at += 2;
        } else {
            // Four characters must be left before either digit is read, and a bad first digit
            // makes low -1 too, so one test covers both. For \x0a the digits are 0 and 10, which
            // give byte 10.
            const int high = end - at >= 4 && at[1] == 'x' ? hex_digit(at[2]) : -1;
            const int low = high >= 0 ? hex_digit(at[3]) : -1;
            if (low < 0)
                return std::nullopt;
            text[length] = static_cast<unsigned char>(high * 16 + low);
            at += 4;
        }
        if (text[length] == 0)
            return std::nullopt;
    }
    // The loop above takes more than the form allows: a raw control byte is copied and \x41
    // decodes to A. Showing the text again refuses both.
    if (!is_shown_as(text, length, form))
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text), length);
}

// A dotted address as inet_ntoa writes it: four numbers of 0..255, no leading zero.
bool is_dotted(std::string_view address)
{
    const char* at = address.data();
    const char* const end = at + address.size();
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (at == end || *at++ != '.'))
            return false;
        const char* const first = at;
        unsigned value = 0;
        // Stops after three digits, so value stays below 1000. In 1234 the 4 is left over and
        // fails as a missing dot, or as a character past the end.
        for (; at < end && at - first < 3 && *at >= '0' && *at <= '9'; ++at)
            value = value * 10 + static_cast<unsigned>(*at - '0');
        const auto digits = at - first;
        if (digits == 0 || value > 255 || (digits > 1 && *first == '0'))
            return false;
    }
    return at == end;
}

// The display form of a text, for a failure's message.
std::string shown(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped by number here, as \x5c, and so is each byte of a UTF-8
        // sequence.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += c;
        } else {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}

} // namespace

std::optional<log_record> parse_log_record(std::string_view line)
{
    // The size test keeps the opening quote from counting as the closing one too: the 11
    // characters of before_text alone pass both other tests, and the subtraction below would then
    // wrap around.
    if (line.size() < before_text.size() + after_address.size() || !line.starts_with(before_text) ||
        !line.ends_with(after_address))
        return std::nullopt;
    const std::string_view inner =
        line.substr(before_text.size(), line.size() - before_text.size() - after_address.size());
    // The address holds no quote, so the last separator is the one the server wrote, whatever
    // the text holds.
    const std::size_t separator = inner.rfind(before_address);
    if (separator == std::string_view::npos)
        return std::nullopt;
    const std::string_view address = inner.substr(separator + before_address.size());
    auto text = read_back(inner.substr(0, separator));
    if (!text || !is_dotted(address))
        return std::nullopt;
    return log_record{std::move(*text), std::string(address)};
}

void log_reader::feed(std::string_view bytes)
{
    fed += bytes.size();
    rest.append(bytes);
    std::size_t from = 0;
    // The views made in this loop point into rest, so rest must not change until it ends. The
    // lines read are erased together afterwards, which leaves only the unfinished one.
    for (std::size_t end; (end = rest.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string_view line(rest.data() + from, end - from);
        // Once the bind line is the last of opening nothing more is added there, so this stays
        // true for all later lines.
        const bool opened = !opening.empty() && opening.back().starts_with("Bind Complete on ");
        if (!opened) {
            opening.emplace_back(rest.data() + from, end + 1 - from);
            continue;
        }
        auto record = parse_log_record(line);
        if (!record) {
            ++malformed;
            if (malformed_lines.size() < 10)
                malformed_lines.emplace_back(rest.data() + from, end + 1 - from);
            continue;
        }
        ++count;
        // The copy has to come before the move into last, which empties the record.
        if (keep)
            records.push_back(*record);
        last = std::move(*record);
    }
    rest.erase(0, from);
}

std::vector<log_record> records_among(std::string_view lines)
{
    std::vector<log_record> records;
    for (std::size_t from = 0, end; from < lines.size(); from = end + 1) {
        end = lines.find('\n', from);
        // Unlike feed, this reads a last line that has no line break; from then passes the size
        // and the loop ends.
        if (end == std::string_view::npos)
            end = lines.size();
        if (auto record = parse_log_record(lines.substr(from, end - from)))
            records.push_back(std::move(*record));
    }
    return records;
}

std::string opening_of(const log_reader& log)
{
    std::string all;
    for (const auto& line : log.opening)
        all += line;
    return all;
}

std::vector<std::string> texts(const std::vector<log_record>& records)
{
    std::vector<std::string> all;
    for (const auto& record : records)
        all.push_back(record.text);
    return all;
}

std::vector<text_and_address> texts_and_addresses(const std::vector<log_record>& records)
{
    std::vector<text_and_address> all;
    for (const auto& record : records)
        all.emplace_back(record.text, record.address);
    return all;
}

bool has_text(const std::vector<log_record>& records, const std::string& text)
{
    for (const auto& record : records)
        if (record.text == text)
            return true;
    return false;
}

std::ostream& operator<<(std::ostream& out, const log_record& record)
{
    return out << "{text '" << shown(record.text) << "', address " << record.address << "}";
}
