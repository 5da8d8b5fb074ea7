// The command the tests prove, read at run time from the description its
// build writes (mbpeek-build.txt), so that the tests, compiled once, prove
// every build's command: this build's, or the one whose folder
// MBPEEK_BUILD names.
#include "process.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

namespace {

// Splits each line at its first '=', so a value may hold more of them; of a key given twice, the
// later line counts.
CommandUnderTest read_description()
{
    const char *named = getenv("MBPEEK_BUILD");
    // An empty MBPEEK_BUILD counts as unset.
    const std::string folder = named != nullptr && *named != '\0' ? named : MBPEEK_DEFAULT_BUILD;
    const std::string path = folder + "/mbpeek-build.txt";
    std::map<std::string, std::string> fields;
    for (const auto &line : lines_of(read_file(path))) {
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    CommandUnderTest command;
    command.path = fields["command"];
    command.libmodbus_version = fields["libmodbus"];
    command.libmodbus_folders = fields["libmodbus_folders"];
    // Split at white space, so "a -b c" gives three words, and an empty value leaves emulator
    // empty.
    std::istringstream words(fields["emulator"]);
    std::string word;
    while (words >> word)
        command.emulator.push_back(word);
    command.sanitized = fields["sanitized"] == "1";
    command.static_build = fields["static"] == "1";
    command.virtual_slave = fields["virtual_slave"];
    // read_file gives "" for a file it cannot read, so a missing description shows only here, as
    // empty fields.
    if (command.path.empty() || command.libmodbus_version.empty())
        throw std::runtime_error(path + ": missing, or names no command or no libmodbus version");
    return command;
}

} // namespace

const CommandUnderTest &command_under_test()
{
    // Read once, at the first call; if that throws, the next call reads again.
    static const CommandUnderTest command = read_description();
    return command;
}

// Compared as numbers: "3.1.10" is read as 3 and 1, at least 3.0 but not 3.2. A version without
// two numbers gives false.
bool libmodbus_at_least(int major, int minor)
{
    int found_major = 0;
    int found_minor = 0;
    if (sscanf(command_under_test().libmodbus_version.c_str(), "%d.%d", &found_major,
               &found_minor) != 2)
        return false;
    return found_major > major || (found_major == major && found_minor >= minor);
}
