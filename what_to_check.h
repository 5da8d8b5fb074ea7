// What a run that failed says to check next, on the spot: mbpeek: lines on
// standard error, after its verdict, chosen by what the library reported.
#pragma once

// Each is given the port as given, which its lines name, and the device
// the run claimed by it (the port's path resolved), which it looks at: the
// name is not looked up again, which another user may have moved since.

// After "ERROR Connection failed: ...": error is what the connection
// failed with.
void say_what_to_check_after_connection(const char *port, const char *device, int error);

// After FAILED: error is what the read failed with (0 where the system
// left none), baud the run's, library_holds_line whether the library still
// holds a descriptor of the port.
void say_what_to_check_after_read(const char *port, const char *device, long baud, int error,
                                  bool library_holds_line);

// After a refusal of a port in exclusive use: who has it open, where this
// run may see.
void say_who_else_has_it_open(const char *port, const char *device);
