/*
 * Splits a line at white space and maps the text before a word's first equals sign to the number
 * after it.
 */
#include "figures.h"

#include <sstream>

std::map<std::string, double> figures(const std::string& line)
{
    std::map<std::string, double> values;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        // A repeated name keeps its last value, and std::stod throws when no number follows the
        // sign.
        const auto eq = word.find('=');
        if (eq != std::string::npos)
            values[word.substr(0, eq)] = std::stod(word.substr(eq + 1));
    }
    return values;
}
