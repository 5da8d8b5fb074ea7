// Reading what a command printed: its lines, and whether they hold what a
// test expects.
#pragma once

#include <string>
#include <vector>

bool contains(const std::string &text, const std::string &part);
bool ends_with(const std::string &text, const std::string &end);

// Lines of text, each without its '\n'; a last line without one counts too.
std::vector<std::string> lines_of(const std::string &text);

// The first and the last of lines_of(text); "" when text has none, so that
// a test expecting a line fails on output it did not expect, never crashes.
std::string first_line(const std::string &text);
std::string last_line(const std::string &text);

// True when every one of expected appears as a whole line of text, in the
// given order (other lines may lie between).
bool has_lines_in_order(const std::string &text, const std::vector<std::string> &expected);
