#pragma once
// The whole of tornelctl behind main: parses the command line, sets the library's
// standard output aside, installs the stop handlers and runs the command.

namespace tornelctl {

int runTool(int argc, const char* const argv[]);

}  // namespace tornelctl
