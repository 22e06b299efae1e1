#ifndef ECHO_STANDARD_OPTIONS_H
#define ECHO_STANDARD_OPTIONS_H

// What a program says about itself, for --help and --version.
struct program_about {
    const char* operands;    // the usage line's, after the name
    const char* description; // the lines after the usage line, each with its line break
    const char* version;     // the name and the version, such as "server 0.1.0"
};

// When argument is --help or --version, writes the usage line (with name, the name invoked)
// and the description, or the version, and returns true; ends the program as fail does when that
// cannot be written out. Any other argument is left to the caller: false.
bool answer_standard_option(const char* argument, const char* name, const program_about& about);

#endif
