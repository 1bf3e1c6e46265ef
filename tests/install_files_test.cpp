// The files installed beside the programs: the bash completion of tolvane's four
// command forms, and the hand-written manual page.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSourceDir = QORVEX_SOURCE_DIR;

struct Result {
    int status = -1;
    std::string out;
};

// Runs `command` through the shell; standard error is left alone unless redirected.
Result run(const std::string& command) {
    Result r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Wraps the text in single quotes for the shell and turns each embedded quote into '\'' (close,
// escaped quote, reopen); for example it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Empty lines are dropped, so an empty COMPREPLY, for which printf still prints one bare newline,
// yields an empty vector that compares equal to an expected {}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// What the completion offers when the user presses Tab with `words` on the command
// line; the last word is the one being typed (possibly empty).
std::vector<std::string> complete(const std::vector<std::string>& words) {
    // A failed source exits with 3 and a failing _tolvane with 4, so either makes the status check
    // below fail and prints the script.
    std::string script = "source " + quote(kSourceDir + "/completion/tolvane") + " || exit 3; COMP_WORDS=(";
    for (const auto& w : words) script += quote(w) + " ";
    // COMP_CWORD points at the last word; for {"tolvane", "--all", ""} it is 2, so the completion
    // works on the empty word after --all.
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
              "; _tolvane || exit 4; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // --norc and --noprofile keep the user's own shell setup out of the result, and the whole
    // script is quoted once more for the outer shell.
    const Result r = run("bash --norc --noprofile -c " + quote(script));
    // EXPECT rather than ASSERT, so the lines are still returned and compared, giving a second
    // message that shows the candidates.
    EXPECT_EQ(r.status, 0) << script;
    return lines(r.out);
}

using Words = std::vector<std::string>;

TEST(BashCompletion, FollowsTheFourCommandForms) {
    const Words rates = {"1M", "2M", "5M", "8M"};
    // Each case is the command line with the word being typed last, and the candidates expected in
    // that exact order, since vectors compare element by element.
    const struct {
        Words line;
        Words expected;
    } cases[] = {
        {{"tolvane", ""}, {"--help", "--all", "--id"}},
        {{"tolvane", "--i"}, {"--id"}},
        {{"tolvane", "--all", ""}, {"--baud"}},
        {{"tolvane", "--all", "--baud", ""}, rates},
        {{"tolvane", "--all", "--baud", "5"}, {"5M"}},
        {{"tolvane", "--all", "--baud", "8M", ""}, {}},
        {{"tolvane", "--all", "--speed", ""}, {}},
        {{"tolvane", "--id", ""}, {}},
        {{"tolvane", "--id", "12", ""}, {"--baud"}},
        {{"tolvane", "--id", "12", "--baud", ""}, rates},
        {{"tolvane", "--id", "12", "--baud", "2"}, {"2M"}},
        {{"tolvane", "--id", "12", "--baud", "1M", ""}, {"--wait"}},
        {{"tolvane", "--id", "12", "--baud", "1M", "--wait", ""}, {}},
        {{"tolvane", "--id", "12", "--wait", ""}, {}},
        {{"tolvane", "--help", ""}, {}},
    };
    for (const auto& c : cases) {
        std::string name;
        // Brackets make an empty word visible in the message, as in [tolvane][--id][].
        for (const auto& w : c.line) name += "[" + w + "]";
        EXPECT_EQ(complete(c.line), c.expected) << name;
    }
}

TEST(BashCompletion, IsRegisteredForTheProgram) {
    const Result r = run("bash --norc --noprofile -c " +
                         quote("source " + quote(kSourceDir + "/completion/tolvane") +
                               " && complete -p tolvane"));
    EXPECT_EQ(r.status, 0);
    // complete -p prints how the name is registered; the check asks that the _tolvane function is
    // bound to it.
    EXPECT_NE(r.out.find("-F _tolvane"), std::string::npos) << r.out;
}

bool haveGroff() { return run("command -v groff >/dev/null 2>&1").status == 0; }

TEST(ManualPage, FormatsWithoutWarnings) {
    if (!haveGroff()) GTEST_SKIP() << "groff is not installed";
    for (const char* page : {"tolvane.1", "kestrix-sim.1"}) {
        // -ww turns on every warning and -z drops the formatted output, and 2>&1 puts the warnings
        // into out, so an empty out means the page formatted cleanly.
        const Result r = run("groff -man -ww -z " + quote(kSourceDir + "/docs/man/" + page) + " 2>&1");
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.out, "") << page;
    }
}

TEST(ManualPage, SynopsisShowsEveryCommandForm) {
    if (!haveGroff()) GTEST_SKIP() << "groff is not installed";
    // Plain text: no bold or underline sequences in the way of the search.
    const Result r = run("groff -man -Tascii -P-cbou " + quote(kSourceDir + "/docs/man/tolvane.1") +
                         " 2>/dev/null");
    ASSERT_EQ(r.status, 0);
    const auto start = r.out.find("SYNOPSIS");
    const auto stop = r.out.find("DESCRIPTION");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(stop, std::string::npos);
    // Only the text between the SYNOPSIS and DESCRIPTION headings is searched, so a form shown
    // only in the body does not count.
    const std::string synopsis = r.out.substr(start, stop - start);
    // The third form ends in a newline so it cannot match as the front of the --wait form below
    // it; it must appear as a line of its own.
    for (const char* form : {"tolvane --help", "tolvane --all --baud RATE", "tolvane --id ID --baud RATE\n",
                             "tolvane --id ID --baud RATE --wait"}) {
        EXPECT_NE(synopsis.find(form), std::string::npos) << form << "\n" << synopsis;
    }
}

}  // namespace
