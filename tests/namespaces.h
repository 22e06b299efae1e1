#ifndef ECHO_TESTS_NAMESPACES_H
#define ECHO_TESTS_NAMESPACES_H

#include <string>

// Namespaces of the test program's own, entered once as it starts (own_namespaces.cpp), before
// any thread: a mount namespace whose /run is a folder of its own, where the hosts' network
// namespaces are held by name (/run/netns/NAME) and the spread's lock lies, out of reach of
// every other run on the machine. Where the user is not root, a user namespace first, in which
// the user is root: there the user may make network namespaces, links, rule sets and raw sockets
// of the test's own, as root does on the machine. Returns the kernel's words when it refuses.
std::string enter_namespaces_of_own();

// Whether they were entered, and what the kernel said when it refused them (a user namespace,
// or a mount in it): empty where they were entered, or never asked for.
bool own_namespaces_entered();
const std::string& own_namespaces_refusal();

// Makes a network namespace held at /run/netns/NAME, as `ip netns add` does (which, inside a user
// namespace, fails to go back to the machine's network after making it); throws with the reason.
void add_network_namespace(const std::string& name);
// Lets it go: its name removed, it lasts while a process is still in it.
void remove_network_namespace(const std::string& name);
// Where a network namespace of that name is held.
std::string network_namespace_path(const std::string& name);

#endif
