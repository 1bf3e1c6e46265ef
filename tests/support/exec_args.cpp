#include "support/exec_args.hpp"

extern char** environ;

namespace qtest {

ExecArgs::ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    strings_ = argv;
    strings_.insert(strings_.end(), extraEnv.begin(), extraEnv.end());
    for (char** e = environ; *e; ++e) strings_.emplace_back(*e);
    // strings_ no longer grows: pointers into it stay valid.
    for (std::size_t i = 0; i < strings_.size(); ++i)
        (i < argv.size() ? argv_ : envp_).push_back(strings_[i].data());
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
}

}  // namespace qtest
