/*
 * Opens the IPv4 datagram socket and builds the address records that socket calls take.
 */
#include "endpoint.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "fail.h"

int open_endpoint()
{
    const int endpoint = socket(AF_INET, SOCK_DGRAM, 0);
    if (endpoint == -1)
        fail("Could not create a socket!\n");
    (void)puts("Socket created!");
    return endpoint;
}

sockaddr_in make_address(in_addr_t address, int port)
{
    sockaddr_in record;
    memset(&record, 0, sizeof record);
    record.sin_family = AF_INET;
    record.sin_addr.s_addr = address;
    // The cast wraps before htons swaps to network order: 65537 becomes port 1, and -1 becomes
    // 65535.
    record.sin_port = htons(static_cast<uint16_t>(port));
    return record;
}
