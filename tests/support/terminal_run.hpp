#pragma once
// Runs a program with a pseudo-terminal as its controlling terminal and standard
// streams, the way a user starts it from a shell, and reports the terminal settings
// before and after: a program that leaves the user's terminal raw shows up here.

#include <termios.h>

#include <string>
#include <vector>

namespace qtest {

struct TerminalRun {
    std::string output;  // everything written to the terminal (with \r\n line ends)
    int status = -1;     // exit status; 128 + N when killed by signal N
    bool boundReached = false;
    termios before{};
    termios after{};
};

// Starts argv[0] (a path) on a new terminal in the usual cooked mode; kills it when it
// is still running after `boundSeconds`.
TerminalRun runOnTerminal(const std::vector<std::string>& argv, int boundSeconds);

// True when the settings a user would notice (line editing, echo, signals, output
// processing) are the same.
bool sameUserSettings(const termios& a, const termios& b);

}  // namespace qtest
