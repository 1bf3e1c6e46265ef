// The bash completion of tornelctl: commands, global and per-command options, rates,
// control modes, the arguments of clear and test-encoder, and register names taken from
// the program itself (set adds the '=').

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/ctl_process.hpp"

namespace {

// Each embedded single quote becomes '\'' (close the quote, add an escaped quote, reopen), so it's
// becomes 'it'\''s' and bash reads it back as one unchanged word.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What the completion offers with `words` typed (the last is being completed); the
// program's own path stands first, as a user's command line would name it.
std::vector<std::string> complete(std::vector<std::string> words) {
    // COMP_WORDS[0] is the program, so the typed words start at index 1, as the completion
    // function sees them on a real command line.
    words.insert(words.begin(), ctltest::toolPath());
    // The exit codes 3 (the script could not be sourced) and 4 (the completion function failed)
    // make bash end nonzero, which the pclose check then reports together with the script.
    std::string script = "source " + quote(ctltest::sourceDir() + "/completion/tornelctl") +
                         " || exit 3; COMP_WORDS=(";
    for (const auto& w : words) script += quote(w) + " ";
    // COMP_CWORD is the index of the word being completed: for {"--rate", ""} the words are path,
    // --rate and "", so COMP_CWORD is 2.
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
              "; _tornelctl || exit 4; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The whole script is quoted once more as the single argument of -c, and --norc --noprofile
    // keep the user's startup files out of the reply.
    FILE* pipe = popen(("bash --norc --noprofile -c " + quote(script)).c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // pclose returns the wait status, which is 0 only when bash exited with status 0.
    EXPECT_EQ(pclose(pipe), 0) << script;
    std::vector<std::string> offered;
    std::istringstream lines(out);
    // With an empty COMPREPLY, printf still prints one empty line; skipping empty lines turns that
    // into an empty vector, so an expectation of {} means nothing was offered.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) offered.push_back(line);
    return offered;
}

using Words = std::vector<std::string>;

TEST(CtlCompletion, OffersWhatFitsWhereItStands) {
    struct Case {
        Words typed;
        Words offered;
    };
    // Offers are compared exactly and in order; a case such as get canW, where the drive id has
    // not been typed, expects nothing at all.
    const std::vector<Case> cases = {
        {{"fl"}, {"flash"}},
        {{"te"}, {"test-encoder"}},
        {{"--r"}, {"--rate"}},
        {{"--rate", ""}, {"1M", "2M", "5M", "8M"}},
        {{"--rate", "5M", "li"}, {"list"}},
        {{"--port", "/dev/pts/3", "wa"}, {"watch"}},
        {{"list", "--s"}, {"--scan", "--serial", "--spi"}},
        {{"flash", "--all", "--a"}, {"--all", "--all-adapters"}},
        {{"flash", "10", "--f"}, {"--force"}},
        {{"im"}, {"image"}},
        {{"image", ctltest::sourceDir() + "/completion/tornel"}, {ctltest::sourceDir() + "/completion/tornelctl"}},
        {{"watch", "10", "--mode", "vel"}, {"velocity-pid", "velocity-profile"}},
        {{"mode", "10", "imp"}, {"impedance", "impedance-alt"}},
        {{"clear", "10", ""}, {"errors", "warnings"}},
        {{"test-encoder", "10", ""}, {"main", "output"}},
        {{"config", "10", "--termination", ""}, {"on", "off"}},
        {{"config", "10", "--can-rate", "8"}, {"8M"}},
        {{"get", "10", "temp"}, {"temperature"}},
        {{"get", "10", "currentLimit", "canW"}, {"canWatchdog"}},
        {{"--json", "set", "10", "currentL"}, {"currentLimit="}},
        {{"set", "10", "currentLimit=2"}, {}},
        {{"get", "canW"}, {}},
        {{"get", "10", "--po"}, {"--port"}},
        {{"get", "10", "--serial", ""}, {}},
    };
    for (const Case& c : cases) {
        std::string line;
        // The typed words joined by spaces label a failing case.
        for (const auto& w : c.typed) line += w + " ";
        EXPECT_EQ(complete(c.typed), c.offered) << line;
    }
}

}  // namespace
