#pragma once
// The whole of tornelctl behind main: parses the command line, points the library's
// log at standard error or nowhere, installs the stop handlers and runs the command.

namespace tornelctl {

int runTool(int argc, const char* const argv[]);

}  // namespace tornelctl
