/*
 * Turns a host's count and seed into the text of its rule set copy, and reads them back from that
 * text's header. Writing puts four header lines before the rules, whose placeholders fill_rules
 * replaces; reading walks the text line by line and stops at the first line that breaks the
 * expected order, reporting its number. Both directions share the constants below, so the header's
 * form is kept in one place.
 */
#include "host_copy.h"

#include <cstdio>

#include "slots.h"

namespace {

// Reading compares these lines exactly, so a change of wording here makes copies already written
// unreadable.
constexpr std::string_view told[] = {
    "# This host's spread of UDP port 10000, written by udp-echo-spread setup; run it",
    "# again to change the count (--servers), which keeps the seed.",
};
constexpr std::string_view count_tag = "# servers: ";
constexpr std::string_view seed_tag = "# seed: ";

bool starts_with(std::string_view text, std::string_view head)
{
    // substr stops at the end of text, so a text shorter than head compares unequal.
    return text.substr(0, head.size()) == head;
}

// A count as setup writes it: 1 to 16 in decimal, no sign, no leading zero.
bool read_count(std::string_view text, int& count)
{
    // Two characters at most keep the value within 99, so it cannot overflow; refusing a first '0'
    // also refuses "0" itself.
    if (text.empty() || text.size() > 2 || text[0] == '0')
        return false;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < fewest_servers || value > most_servers)
        return false;
    count = value;
    return true;
}

// A seed as setup writes it: 0x and eight lower-case hexadecimal digits.
bool read_seed(std::string_view text, std::uint32_t& seed)
{
    if (text.size() != 10 || !starts_with(text, "0x"))
        return false;
    std::uint32_t value = 0;
    for (const char c : text.substr(2)) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        // Each digit fills four bits, so eight fill the seed exactly: a final "2a" gives 2, then 2
        // << 4 | 10 = 42.
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    seed = value;
    return true;
}

copy_reading wrong(int line, std::string problem)
{
    return {false, {}, line, std::move(problem)};
}

std::string seed_text(std::uint32_t seed)
{
    // Two characters for 0x, eight digits and the terminating zero.
    char text[11];
    (void)snprintf(text, sizeof text, "0x%08x", seed);
    return text;
}

void replace_all(std::string& text, std::string_view name, std::string_view value)
{
    // Built in a second string, so inserted values are not searched again. name must not be empty,
    // or the search would never advance.
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(name, from)) != std::string::npos;
         from = at + name.size()) {
        out.append(text, from, at - from);
        out.append(value);
    }
    out.append(text, from);
    text = std::move(out);
}

} // namespace

// The header is the four lines setup writes, in its order; the rule set after it is setup's own,
// written again on each run, so it is not read, but a count or a seed there is a second one.
copy_reading read_host_copy(std::string_view text)
{
    if (text.empty())
        return wrong(0, "is empty: it holds no count and no seed");
    host_settings settings{};
    int count_line = 0;
    int seed_line = 0;
    int number = 0;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\n', from);
        // A last line without a newline counts as a line too; from then passes the end and the
        // loop stops.
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(from, end - from);
        from = end + 1;
        ++number;
        // Looser than count_tag, so a misspelt line such as "#servers: 4" is still recognised as a
        // count and gets a message about its form.
        const bool is_count = starts_with(line, "# servers") || starts_with(line, "#servers");
        const bool is_seed = starts_with(line, "# seed") || starts_with(line, "#seed");
        if (is_count && count_line != 0)
            return wrong(number, "a second count of servers (the first is on line " +
                                     std::to_string(count_line) + ")");
        if (is_seed && seed_line != 0)
            return wrong(number,
                         "a second seed (the first is on line " + std::to_string(seed_line) + ")");
        if (number > 4) {
            if (is_count || is_seed)
                return wrong(number, "a count or seed below the header's four lines");
            continue;
        }
        if (number <= 2) {
            if (line != told[number - 1])
                return wrong(number, "not the line setup writes there: \"" +
                                         std::string(told[number - 1]) + "\"");
        } else if (number == 3) {
            if (!is_count)
                return wrong(number, "the count of servers must be here (\"# servers: N\")");
            // read_count gets all the rest of the line, so a trailing space or carriage return is
            // refused as well.
            if (!starts_with(line, count_tag) ||
                !read_count(line.substr(count_tag.size()), settings.count))
                return wrong(number, "the count must read \"# servers: N\", N from 1 to 16");
            count_line = number;
        } else {
            if (!is_seed)
                return wrong(number, "the seed must be here (\"# seed: 0x...\")");
            if (!starts_with(line, seed_tag) ||
                !read_seed(line.substr(seed_tag.size()), settings.seed))
                return wrong(number, "the seed must read \"# seed: 0x\" and 8 hexadecimal digits");
            seed_line = number;
        }
    }
    // Reached when the text ends early: after two good lines the count is missing, after three the
    // seed.
    if (count_line == 0)
        return wrong(0, "holds no count of servers (a line \"# servers: N\")");
    if (seed_line == 0)
        return wrong(0, "holds no seed (a line \"# seed: 0x...\")");
    return {true, settings, 0, {}};
}

std::string fill_rules(std::string_view rules, const host_settings& settings)
{
    // The first paragraph says what is filled in; the copy leaves it out.
    const std::size_t body = rules.find("\n\n");
    // The 2 skips both newlines; without an empty line the whole text is kept.
    std::string text(rules.substr(body == std::string_view::npos ? 0 : body + 2));
    const std::string first = std::to_string(first_server_port);
    // One server gives a single port, not a range; with a count of 3 the range ends at spread_port
    // + 3.
    replace_all(text, "@server_ports@",
                settings.count == 1 ? first
                                    : first + "-" + std::to_string(spread_port + settings.count));
    replace_all(text, "@spread_port@", std::to_string(spread_port));
    replace_all(text, "@slots@", std::to_string(slot_count));
    replace_all(text, "@seed@", seed_text(settings.seed));
    return text;
}

std::string write_host_copy(std::string_view rules, const host_settings& settings)
{
    std::string text;
    for (const std::string_view line : told)
        text.append(line).append("\n");
    text.append(count_tag).append(std::to_string(settings.count)).append("\n");
    text.append(seed_tag).append(seed_text(settings.seed)).append("\n");
    return text + fill_rules(rules, settings);
}
