#include "port_text.h"

#include <climits>

int read_port(const char* text)
{
    const char* at = text;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r'))
        ++at;
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-')
        ++at;
    // The magnitude stops growing one past INT_MAX, which is enough to saturate either way.
    constexpr long long ceiling = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    for (; *at >= '0' && *at <= '9'; ++at)
        if (magnitude < ceiling)
            magnitude = magnitude * 10 + (*at - '0');
    if (negative)
        return magnitude >= ceiling ? INT_MIN : static_cast<int>(-magnitude);
    return magnitude >= ceiling ? INT_MAX : static_cast<int>(magnitude);
}
