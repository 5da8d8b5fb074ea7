// The port's claim on Windows (see port_claim.h): a COM port is one
// program's at a time, and a killed program's port is closed with it, so
// there is nothing to take and nothing to put back.

#include "port_claim.h"

PortClaim claim_port(const char *) { return PortClaim::kOurs; }

void note_line_opened(const char *, long) {}

void close_line_and_let_go(modbus_t *ctx) { modbus_close(ctx); }

void let_go_of_port() {}
