#include "log_record.h"

#include <cstdio>

namespace {

constexpr std::string_view before_text = "Received: '";
constexpr std::string_view before_address = "' | Sender IP: '";
constexpr std::string_view after_address = "'";
// A receive keeps this many bytes of a datagram, and stops at a zero byte.
constexpr std::size_t longest_text = 256;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1; // the form writes lowercase digits only
}

// The length of the valid UTF-8 sequence of two to four bytes at from, or 0.
std::size_t sequence_at(const std::string& text, std::size_t from)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[from + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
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
    if (text.size() - from < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return length;
}

// The code point of a valid sequence.
unsigned code_point(const std::string& text, std::size_t from, std::size_t length)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[from + i]); };
    unsigned point = byte(0) & (0x7fu >> length);
    for (std::size_t i = 1; i < length; ++i)
        point = point << 6 | (byte(i) & 0x3fu);
    return point;
}

bool is_hidden(unsigned point)
{
    return point <= 0x9f || (point >= 0x2028 && point <= 0x202e) ||
           (point >= 0x2066 && point <= 0x2069);
}

// The display form written afresh, byte by byte, to hold a line's text against: a form read back
// is the server's only if the same text shows as the same bytes.
std::string shown(const std::string& text)
{
    std::string out;
    const auto escape = [&](unsigned char byte) {
        char escaped[5];
        snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        out += escaped;
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\\') {
            out += "\\\\";
            ++at;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += text[at++];
        } else if (const std::size_t length = sequence_at(text, at); length == 0) {
            escape(byte);
            ++at;
        } else {
            const bool hidden = is_hidden(code_point(text, at, length));
            for (std::size_t i = 0; i < length; ++i) {
                if (hidden)
                    escape(static_cast<unsigned char>(text[at + i]));
                else
                    out += text[at + i];
            }
            at += length;
        }
    }
    return out;
}

// Reads a display form back; nothing for bytes the form never writes.
std::optional<std::string> read_back(std::string_view form)
{
    std::string text;
    for (std::size_t at = 0; at < form.size();) {
        if (form[at] != '\\') {
            text += form[at++];
            continue;
        }
        if (at + 1 < form.size() && form[at + 1] == '\\') {
            text += '\\';
            at += 2;
            continue;
        }
        if (form.size() - at < 4 || form[at + 1] != 'x')
            return std::nullopt;
        const int high = hex_digit(form[at + 2]);
        const int low = hex_digit(form[at + 3]);
        if (high < 0 || low < 0)
            return std::nullopt;
        text += static_cast<char>(high * 16 + low);
        at += 4;
    }
    if (text.size() > longest_text || text.find('\0') != std::string::npos || shown(text) != form)
        return std::nullopt;
    return text;
}

// A dotted address as inet_ntoa writes it: four numbers of 0..255, no leading zero.
bool is_dotted(std::string_view address)
{
    unsigned parts[4];
    char again[16];
    if (address.size() > 15 ||
        sscanf(std::string(address).c_str(), "%3u.%3u.%3u.%3u", &parts[0], &parts[1], &parts[2],
               &parts[3]) != 4)
        return false;
    for (const unsigned part : parts)
        if (part > 255)
            return false;
    snprintf(again, sizeof again, "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
    return address == again;
}

} // namespace

std::optional<log_record> parse_log_record(std::string_view line)
{
    if (line.size() < before_text.size() + after_address.size() ||
        !line.starts_with(before_text) || !line.ends_with(after_address))
        return std::nullopt;
    const std::string_view inner = line.substr(
        before_text.size(), line.size() - before_text.size() - after_address.size());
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
    for (std::size_t end; (end = rest.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string_view line(rest.data() + from, end - from);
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
        if (keep)
            records.push_back(*record);
        last = std::move(*record);
    }
    rest.erase(0, from);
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

std::ostream& operator<<(std::ostream& out, const log_record& record)
{
    return out << "{text '" << shown(record.text) << "', address " << record.address << "}";
}
