// The line's settings: those a run found, noted before libmodbus touches
// the line, and those the library gave it, so that a run only ever undoes
// its own; and what the line really runs, where its driver did not keep
// what was asked.
#pragma once

#include <cstdint>

// Notes the settings of the terminal open as fd, as the run found them.
// False when fd is no terminal, which has none.
bool note_found_settings(int fd);

// Notes the settings the library gave the line open as fd.
void note_run_settings(int fd);

// Puts back on fd the settings the run found, unless another program has
// set its own since the library set the line up: those are left as they
// are. Done once: kNotPut where they were to be put back and could not be
// (a line hung up), so that another descriptor of the line may be tried.
// after_hang_up: on a descriptor opened afresh after the line was hung up,
// whose settings the hang-up may have reset (a pseudo-terminal's are):
// put back whatever they are now. Async-signal-safe.
enum class SettingsBack : uint8_t {
    kPut,    // put back, or none to put back
    kLeft,   // another program's own, made during the run: left
    kNotPut, // to be put back, and could not be
};
SettingsBack put_settings_back_if_ours(int fd, bool after_hang_up = false);

// Once the run's settings are noted: where the line's driver did not keep
// what the library asked (8 data bits, no parity, 2 stop bits, baud), says
// on one line of standard error what the line really runs, naming the
// port ("PORT runs 8N1: its driver takes no second stop bit", as a
// Raspberry Pi's mini UART does); nothing where it kept them.
void say_what_the_line_runs(const char *port, long baud);
