#ifndef ECHO_TESTS_ADDRESS_TEXTS_H
#define ECHO_TESTS_ADDRESS_TEXTS_H

#include <string>
#include <vector>

// Texts given to the client as the server's address, and the address each comes to: read as
// inet_aton reads one (one to four parts, each decimal, octal or hexadecimal), or else looked up
// as a host name in the hosts file. Each test that takes these rows adds its own verdict.
struct address_text_case {
    const char* name;
    std::string text;
    std::string reaches; // the address, or "" for a text that names none
};

inline const std::vector<address_text_case> address_text_cases = {
    {"two-part address", "127.1", "127.0.0.1"},
    {"one hexadecimal part", "0x7f000001", "127.0.0.1"},
    {"one decimal part", "2130706433", "127.0.0.1"},
    {"octal parts", "0177.0.0.01", "127.0.0.1"},
    // glibc's inet_aton stops at white space and ignores what follows; musl's refuses the text,
    // so there the client would look it up as a host name: a row for glibc only.
    {"junk after white space in the address", "127.0.0.1 junk", "127.0.0.1"},
    {"host name from the hosts file", "localhost", "127.0.0.1"},
    {"empty address", "", ""},
    {"leading white space", " 127.0.0.1", ""},
    {"a number above 255", "127.0.0.256", ""},
    {"five parts", "127.0.0.1.1", ""},
    {"binary", "\x7f\x01", ""},
    {"a name no hosts file holds", "nowhere.invalid", ""},
    {"huge name", std::string(100000, 'n') + ".test", ""},
    // The all-ones address reads as itself, and the system refuses a broadcast.
    {"all-ones address", "255.255.255.255", "255.255.255.255"},
    {"all-ones in one part", "0xffffffff", "255.255.255.255"},
};

#endif
