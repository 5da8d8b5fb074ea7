// The port's claim on Windows (see port_claim.h): a COM port is one
// program's at a time, and a killed program's port is closed with it, so
// there is nothing to take and nothing to put back.

#include "port_claim.h"

PortClaim claim_port(modbus_t *, const char *) { return PortClaim::kOurs; }

void note_line_opened(const char *, long) {}

// The library's handle is its own alone: there is no other to compare it
// with, and no claim to hold a reply for.
bool library_line_is_claimed(modbus_t *) { return true; }

void say_not_the_claimed_port(const char *, const char *) {}

void note_request_out(modbus_t *) {}

void note_request_done() {}

void close_line_and_let_go(modbus_t *ctx) { modbus_close(ctx); }

void let_go_of_port() {}

const char *claimed_device(const char *port) { return port; }

bool runs_with_borrowed_rights() { return false; }
