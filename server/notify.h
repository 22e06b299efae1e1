#ifndef ECHO_SERVER_NOTIFY_H
#define ECHO_SERVER_NOTIFY_H

// Tells the service manager that started the server that it is bound and answering: "READY=1",
// one datagram to the AF_UNIX socket that NOTIFY_SOCKET names (a path, or an abstract name
// written with a leading '@'). Without the variable it does nothing; a name that is malformed or
// cannot be sent to is ignored, so a server started by hand runs the same whatever it inherited.
void notify_ready();

#endif
