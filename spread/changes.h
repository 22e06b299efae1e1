#ifndef ECHO_SPREAD_CHANGES_H
#define ECHO_SPREAD_CHANGES_H

#include <string>

#include "slots.h"

// The nft commands that take the loaded table from the slots of before, and the record of the
// servers in (the set up), to those of after: each slot whose server changes, deleted where it
// had one and added where it gets one, in time linear in the slots. Empty when nothing changes.
// Run as one buffer, they are one transaction.
std::string change_commands(const slot_table& before, server_set up_before, const slot_table& after,
                            server_set up_after);

#endif
