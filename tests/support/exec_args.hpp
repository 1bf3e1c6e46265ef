#pragma once
// The argument and environment arrays of a program a test starts, made before fork so
// that the child only has to call execve.

#include <string>
#include <vector>

namespace qtest {

class ExecArgs {
public:
    // `argv[0]` is the program's path; `extraEnv` holds NAME=VALUE entries put before
    // this process's own environment (the first of a name wins).
    ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv);
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;

    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

}  // namespace qtest
