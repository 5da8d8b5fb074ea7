// The command the tests prove, as its build names it: the one file of the
// harness built again for each command.
#include "process.h"

const std::string kMbpeek = MBPEEK_PATH;
const std::string kMbpeekLibmodbusVersion = MBPEEK_LIBMODBUS_VERSION;
const char kEmulator[] = MBPEEK_EMULATOR;
const char kLibmodbusFolders[] = MBPEEK_LIBMODBUS_FOLDERS;
const bool kMbpeekStatic = MBPEEK_STATIC_BUILD;
