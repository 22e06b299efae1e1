#include "standard_streams.h"

#include <fcntl.h>

#include "fail.h"

void reserve_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        // The lowest free descriptor is fd itself, since those below it are open by now.
        const int taken = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (taken == -1)
            fail("Could not open /dev/null\n");
    }
}
