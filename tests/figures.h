#ifndef ECHO_TESTS_FIGURES_H
#define ECHO_TESTS_FIGURES_H

#include <map>
#include <string>

// The name=value words of a line such as echo_load prints; other words are left out.
std::map<std::string, double> figures(const std::string& line);

#endif
