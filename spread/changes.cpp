/*
 * Compares two slot tables and two server sets and writes the differences as up to four nft
 * commands, on the slots and then on the up set. append_command owns the braces and commas, while
 * the lambdas walk the tables and hand over only what differs. Deletes precede adds because a slot
 * passing from one server to another appears in both.
 */
#include "changes.h"

#include <charconv>

namespace {

constexpr const char* table_name = "ip udp_echo_spread";

void append_number(std::string& text, int number)
{
    // The longest 32-bit int, -2147483648, takes 11 characters, so to_chars has room and its error
    // code goes unread.
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text.append(digits, end);
}

// "verb element ip udp_echo_spread NAME { ... }" for the items from, or nothing when none.
template <typename each>
void append_command(std::string& text, const char* verb, const char* name, each&& items)
{
    const std::size_t start = text.size();
    text.append(verb).append(" element ").append(table_name).append(" ").append(name).append(" { ");
    const std::size_t open = text.size();
    items([&](auto&& write) {
        // A size still at open means no item came before, so the first gets no comma.
        if (text.size() != open)
            text.append(", ");
        write();
    });
    // Without items the head is cut off again, so no command with empty braces is left.
    if (text.size() == open)
        text.resize(start);
    else
        text.append(" }\n");
}

} // namespace

std::string change_commands(const slot_table& before, server_set up_before, const slot_table& after,
                            server_set up_after)
{
    std::string text;
    // At most a slot's number and a port for each, with their separators.
    text.reserve(slot_count * 16 + 128);
    append_command(text, "delete", "slots", [&](auto&& item) {
        for (int s = 0; s < slot_count; ++s) {
            const auto i = static_cast<std::size_t>(s);
            if (before[i] != after[i] && before[i] != no_server)
                item([&] { append_number(text, s); });
        }
    });
    append_command(text, "add", "slots", [&](auto&& item) {
        for (int s = 0; s < slot_count; ++s) {
            const auto i = static_cast<std::size_t>(s);
            if (before[i] != after[i] && after[i] != no_server)
                item([&] {
                    append_number(text, s);
                    text.append(" : ");
                    append_number(text, first_server_port + after[i]);
                });
        }
    });
    append_command(text, "delete", "up", [&](auto&& item) {
        for (int server = 0; server < most_servers; ++server)
            if ((up_before & ~up_after) >> server & 1)
                item([&] { append_number(text, first_server_port + server); });
    });
    append_command(text, "add", "up", [&](auto&& item) {
        for (int server = 0; server < most_servers; ++server)
            if ((up_after & ~up_before) >> server & 1)
                item([&] { append_number(text, first_server_port + server); });
    });
    return text;
}
