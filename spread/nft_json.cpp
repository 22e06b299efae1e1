/*
 * Turns the JSON text that nft returns into a tree of values, then picks the spread's chains,
 * ports and hash pair out of that tree. The three public readers share one path: read_output
 * parses the text and proves that the top holds an array, is_spread passes over items of other
 * tables, and the reader's own loop checks the kinds and ranges before it converts a number. A
 * failed parse or an element of the wrong shape comes back as false, so a caller must test the
 * result before it uses the out parameters. No state outlives a call.
 */
#include "nft_json.h"

#include <string>
#include <vector>

namespace {

// A JSON value as nft writes them: objects, arrays, whole numbers, strings, and the three words.
struct json_value {
    enum kind_type { null, boolean, number, string, array, object } kind = null;
    long long whole = 0;
    std::string text;
    std::vector<std::string> keys; // an object's, one for each item
    std::vector<json_value> items; // an array's elements, or an object's values

    // Null for a missing key and also for a value that is no object, so callers can look into an
    // item without testing its kind first. With a key given twice, the first one wins.
    const json_value* member(std::string_view key) const
    {
        if (kind != object)
            return nullptr;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key)
                return &items[i];
        return nullptr;
    }
};

// Recursive descent, with a bound on depth so that no input runs the stack out.
struct json_reader {
    std::string_view text;
    std::size_t at = 0;
    int depth = 0;

    void skip_space()
    {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r'))
            ++at;
    }

    bool eat(char c)
    {
        // Blanks are consumed even when the character does not match, but the character itself
        // stays, so a caller can try a closing bracket first and then a comma.
        skip_space();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }

    bool read_string(std::string& out)
    {
        if (!eat('"'))
            return false;
        for (; at < text.size(); ++at) {
            const char c = text[at];
            if (c == '"') {
                ++at;
                return true;
            }
            if (c == '\\') {
                if (++at == text.size())
                    return false;
                // Names and words of nft's are plain; an escape is kept as its character.
                const char e = text[at];
                out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
                // The letter u stands for the whole escape and its four digits are skipped: the
                // loop's own step passes the last one. If this runs beyond the end, the loop stops
                // and the string counts as unterminated.
                if (e == 'u')
                    at += 4;
                continue;
            }
            out.push_back(c);
        }
        return false;
    }

    bool read_value(json_value& value)
    {
        // Counts the nesting, not the values: siblings reuse a level because the end of the method
        // gives it back. The early failure returns leave it raised, which does no harm since they
        // end the whole parse.
        if (++depth > 32)
            return false;
        skip_space();
        if (at >= text.size())
            return false;
        const char c = text[at];
        bool done = false;
        if (c == '{') {
            ++at;
            value.kind = json_value::object;
            done = eat('}');
            while (!done) {
                std::string key;
                skip_space();
                if (!read_string(key) || !eat(':'))
                    return false;
                value.keys.push_back(std::move(key));
                // Keys and items grow together, as member relies on equal indexes. The recursion
                // fills the new item in place; it adds only to that item's own vectors, so the
                // reference to it stays valid.
                value.items.emplace_back();
                if (!read_value(value.items.back()))
                    return false;
                if (eat('}'))
                    done = true;
                else if (!eat(','))
                    return false;
            }
        } else if (c == '[') {
            ++at;
            value.kind = json_value::array;
            done = eat(']');
            while (!done) {
                value.items.emplace_back();
                if (!read_value(value.items.back()))
                    return false;
                if (eat(']'))
                    done = true;
                else if (!eat(','))
                    return false;
            }
        } else if (c == '"') {
            value.kind = json_value::string;
            done = read_string(value.text);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            value.kind = json_value::number;
            const bool negative = c == '-';
            if (negative)
                ++at;
            const std::size_t first = at;
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
                if (value.whole < 1000000000000LL)
                    value.whole = value.whole * 10 + (text[at] - '0');
            if (negative)
                value.whole = -value.whole;
            // A lone minus sign is no number. A fraction or exponent is left unread, and the
            // caller then fails on it.
            done = at > first;
        } else {
            for (const std::string_view word : {"null", "true", "false"})
                if (text.substr(at, word.size()) == word) {
                    value.kind = word == "null" ? json_value::null : json_value::boolean;
                    value.whole = word == "true";
                    at += word.size();
                    done = true;
                }
        }
        --depth;
        return done;
    }
};

// The whole output read, or false; "{"nftables": [...]}" and nothing after it.
bool read_output(std::string_view json, json_value& out)
{
    json_reader reader{json};
    if (!reader.read_value(out))
        return false;
    reader.skip_space();
    const json_value* list = out.member("nftables");
    return reader.at == json.size() && list != nullptr && list->kind == json_value::array;
}

bool is_spread(const json_value& thing)
{
    const json_value* family = thing.member("family");
    const json_value* name = thing.member("name");
    const json_value* table = thing.member("table");
    // A table carries its own name and no table member, while chains and sets name the table they
    // belong to. A chain called udp_echo_spread in another table therefore does not match.
    return family != nullptr && family->text == "ip" &&
           ((name != nullptr && name->text == "udp_echo_spread" && table == nullptr) ||
            (table != nullptr && table->text == "udp_echo_spread"));
}

bool add_port(long long port, server_set& ports, int& highest)
{
    // Checked before the narrowing and the shift, which need a server from 0 to 15. Port 10004
    // becomes server 3, sets bit 3 and raises highest to at least 4; a repeated port changes
    // nothing.
    if (port < first_server_port || port > last_server_port)
        return false;
    const int server = static_cast<int>(port - first_server_port);
    ports |= server_set{1} << server;
    if (server + 1 > highest)
        highest = server + 1;
    return true;
}

} // namespace

bool read_hash(std::string_view json, std::uint32_t& seed, long long& modulus)
{
    json_value out;
    if (!read_output(json, out))
        return false;
    int found = 0;
    for (const json_value& item : out.member("nftables")->items) {
        const json_value* set = item.member("set");
        if (set == nullptr || !is_spread(*set))
            continue;
        // Unlike in read_set_ports, a set without elements is a failure here, since there is then
        // no pair to return.
        const json_value* elements = set->member("elem");
        if (elements == nullptr || elements->kind != json_value::array)
            return false;
        for (const json_value& element : elements->items) {
            const json_value* pair = element.member("concat");
            if (pair == nullptr || pair->kind != json_value::array || pair->items.size() != 2 ||
                pair->items[0].kind != json_value::number ||
                pair->items[1].kind != json_value::number || pair->items[0].whole < 0 ||
                pair->items[0].whole > 0xffffffffLL)
                return false;
            seed = static_cast<std::uint32_t>(pair->items[0].whole);
            modulus = pair->items[1].whole;
            ++found;
        }
    }
    // Pairs are counted over the whole output, and a second one overwrites the first, so the
    // results mean something only when exactly one was found.
    return found == 1;
}

bool names_spread_table(std::string_view json)
{
    json_value out;
    if (!read_output(json, out))
        return false;
    for (const json_value& item : out.member("nftables")->items) {
        const json_value* chain = item.member("chain");
        if (chain != nullptr && is_spread(*chain))
            return true;
    }
    return false;
}

bool read_set_ports(std::string_view json, server_set& ports, int& highest)
{
    json_value out;
    if (!read_output(json, out))
        return false;
    ports = 0;
    highest = 0;
    bool found = false;
    for (const json_value& item : out.member("nftables")->items) {
        const json_value* set = item.member("set");
        if (set == nullptr || !is_spread(*set))
            continue;
        // Tells an empty set, which succeeds with no ports and a highest of 0, from output without
        // the set, which fails.
        found = true;
        const json_value* elements = set->member("elem");
        if (elements == nullptr)
            continue; // an empty set has none
        if (elements->kind != json_value::array)
            return false;
        for (const json_value& element : elements->items) {
            if (element.kind == json_value::number) {
                if (!add_port(element.whole, ports, highest))
                    return false;
                continue;
            }
            const json_value* range = element.member("range");
            if (range == nullptr || range->kind != json_value::array || range->items.size() != 2 ||
                range->items[0].kind != json_value::number ||
                range->items[1].kind != json_value::number)
                return false;
            // Both ends belong to the range: 10001 to 10004 gives bits 0 to 3 and a highest of 4.
            // The first port outside the servers' range ends the loop, so a huge range costs few
            // steps.
            for (long long port = range->items[0].whole; port <= range->items[1].whole; ++port)
                if (!add_port(port, ports, highest))
                    return false;
        }
    }
    return found;
}
