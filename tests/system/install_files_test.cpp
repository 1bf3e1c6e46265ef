// The install tree: each package's files in its own component and none left out, only
// the public headers (under <prefix>/include/qorvex, usable from that root alone), no
// firmware image in the library; and the files installed beside the programs: the bash
// completion of tolvane's four command forms and the hand-written manual pages.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSourceDir = QORVEX_SOURCE_DIR;

// Status -1 stands for "no exit status": popen failed, or the command ended by a signal rather
// than by exiting.
struct Result {
    int status = -1;
    std::string out;
};

// Runs `command` through the shell; standard error is left alone unless redirected.
Result run(const std::string& command) {
    // Reads the command's standard output to end of file before pclose, which waits for the shell.
    // The exit code is kept only when the shell exited normally; a shell that cannot find the
    // command exits with 127, not -1.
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

// Wraps `s` in single quotes for /bin/sh; an embedded quote closes the quoting, adds an escaped
// quote and reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Empty lines are dropped. printf '%s\n' with an empty COMPREPLY still prints one "\n", so no
// offers comes back as an empty vector rather than one empty string.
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
    // `words` must hold at least the program name, since COMP_CWORD is its size minus one. For
    // {"tolvane", "--all", ""} that is COMP_CWORD=2, the empty word. Exit 3 (source failed) and 4
    // (_tolvane failed) tell the two failures apart in the status check.
    std::string script =
        "source " + quote(kSourceDir + "/completion/tolvane") + " || exit 3; COMP_WORDS=(";
    for (const auto& w : words) script += quote(w) + " ";
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
              "; _tolvane || exit 4; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // --norc and --noprofile keep the user's startup files from defining or changing completions
    // before the script is sourced.
    const Result r = run("bash --norc --noprofile -c " + quote(script));
    EXPECT_EQ(r.status, 0) << script;
    return lines(r.out);
}

using Words = std::vector<std::string>;

// EXPECT_EQ compares whole vectors, so each expected list fixes the order of COMPREPLY as well as
// its contents.
TEST(BashCompletion, FollowsTheFourCommandForms) {
    const Words rates = {"1M", "2M", "5M", "8M"};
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
        // Brackets make the empty word being typed visible in a failure message, as [tolvane][].
        for (const auto& w : c.line) name += "[" + w + "]";
        EXPECT_EQ(complete(c.line), c.expected) << name;
    }
}

TEST(BashCompletion, IsRegisteredForTheProgram) {
    const Result r = run(
        "bash --norc --noprofile -c " +
        quote("source " + quote(kSourceDir + "/completion/tolvane") + " && complete -p tolvane"));
    EXPECT_EQ(r.status, 0);
    // complete -p prints the registration; -F _tolvane shows that the function above is what bash
    // calls for tolvane.
    EXPECT_NE(r.out.find("-F _tolvane"), std::string::npos) << r.out;
}

bool haveGroff() { return run("command -v groff >/dev/null 2>&1").status == 0; }

TEST(ManualPage, FormatsWithoutWarnings) {
    if (!haveGroff()) GTEST_SKIP() << "groff is not installed";
    for (const char* page : {"tolvane.1", "kestrix-sim.1", "kestrix-sim-run.1"}) {
        // -ww turns on every warning and -z discards the formatted page, so with 2>&1 the output
        // holds only warnings; an empty output means none.
        const Result r =
            run("groff -man -ww -z " + quote(kSourceDir + "/docs/man/" + page) + " 2>&1");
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
    const std::string synopsis = r.out.substr(start, stop - start);
    // The trailing newline keeps the plain --id form from being satisfied by the --wait line,
    // which starts with the same text.
    for (const char* form :
         {"tolvane --help", "tolvane --all --baud RATE", "tolvane --id ID --baud RATE\n",
          "tolvane --id ID --baud RATE --wait"}) {
        EXPECT_NE(synopsis.find(form), std::string::npos) << form << "\n" << synopsis;
    }
}

// --- install tree ---------------------------------------------------------------------

namespace fs = std::filesystem;

// These come from the build configuration. kPackages lists every component that the ownership test
// installs, including two that EachPackageHoldsItsOwnFiles does not list.
const std::string kBinaryDir = QORVEX_BINARY_DIR;
const std::string kLibDir = QORVEX_INSTALL_LIBDIR;
const bool kShared = QORVEX_SHARED_LIBRARY;
const char* const kPackages[] = {"tolvane",     "libqorvex3", "libqorvex-dev",
                                 "kestrix-sim", "tornelctl",  "python3-qorvex"};

// Every file and link below `root`, relative to it.
std::set<std::string> filesBelow(const fs::path& root) {
    // Returns an empty set when `root` does not exist. A link to a directory counts as a file:
    // is_directory follows the link, but is_symlink keeps it. The iterator does not descend
    // through such links.
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory() || entry.is_symlink()) {
            // Lexically: fs::relative would follow a link to what it points at.
            out.insert(entry.path().lexically_relative(root).string());
        }
    }
    return out;
}

// Installs the build tree into scratch prefixes: one per package (component), and
// "all" for the whole install. Each prefix is made when a test first asks for it.
class InstallTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One temporary root is shared by all tests of the suite. Each prefix below is a folder in
        // it, so an install made for one test is reused by the next.
        char tmpl[] = "/tmp/install-tree-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = new fs::path(tmpl);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        // The error_code form keeps a failed removal from throwing during teardown.
        fs::remove_all(*root_, ignored);
        delete root_;
        root_ = nullptr;
    }
    // Installs only when the folder is missing, so each component is installed at most once per
    // suite. "all" passes no --component and gets the whole install. A failed install is recorded,
    // but the folder is still returned, possibly half filled.
    static fs::path prefix(const std::string& name) {
        const fs::path dir = *root_ / name;
        if (!fs::exists(dir)) {
            const std::string component = name == "all" ? "" : " --component " + quote(name);
            const Result r = run(quote(QORVEX_CMAKE_COMMAND) + " --install " + quote(kBinaryDir) +
                                 " --prefix " + quote(dir.string()) + component + " 2>&1");
            EXPECT_EQ(r.status, 0) << r.out;
        }
        return dir;
    }

    static fs::path* root_;
};
fs::path* InstallTree::root_ = nullptr;

TEST_F(InstallTree, EachPackageHoldsItsOwnFiles) {
    // Empty in a static build; the loop below skips empty names. devLib is the unversioned .so
    // link when shared, the .a archive when static.
    const std::string lib = kShared ? kLibDir + "/libqorvex.so.3" : "";
    const std::string devLib = kLibDir + (kShared ? "/libqorvex.so" : "/libqorvex.a");
    const std::map<std::string, std::vector<std::string>> expected = {
        {"tolvane",
         {"bin/tolvane", "share/man/man1/tolvane.1.gz", "share/bash-completion/completions/tolvane",
          "lib/udev/rules.d/70-kestrix.rules"}},
        {"libqorvex3", {lib}},
        {"libqorvex-dev",
         {devLib, "include/qorvex/driver/kestrix.hpp", "include/qorvex/driver/kestrix_types.hpp",
          "include/qorvex/transport/usbDevice.hpp", "include/qorvex/upload/uploader.hpp",
          "include/qorvex/upload/firmware_image.hpp", "include/qorvex/upload/flash_job.hpp",
          kLibDir + "/cmake/qorvex/qorvexConfig.cmake", kLibDir + "/pkgconfig/qorvex.pc",
          "share/doc/libqorvex-dev/examples/discover_drives.cpp"}},
        {"kestrix-sim",
         {"bin/kestrix-sim", "bin/kestrix-sim-run", "share/man/man1/kestrix-sim.1.gz",
          "share/man/man1/kestrix-sim-run.1.gz", "libexec/kestrix-sim/scripts/sim-run",
          "libexec/kestrix-sim/scripts/fake-bin/udevadm"}},
    };
    for (const auto& [package, files] : expected) {
        // A static build has no shared library and so no package for it.
        if (package == "libqorvex3" && !kShared) continue;
        const auto installed = filesBelow(prefix(package));
        // The list for libqorvex3 is just {lib}, so the empty name skipped here is reached only
        // when the entry itself is not skipped.
        for (std::string file : files) {
            if (file.empty()) continue;
            EXPECT_EQ(installed.count(file), 1u) << package << " lacks " << file;
        }
        // Debian wants both in every package's own documentation folder.
        for (const char* doc : {"copyright", "changelog.Debian.gz"}) {
            const std::string file = "share/doc/" + package + "/" + doc;
            EXPECT_EQ(installed.count(file), 1u) << package << " lacks " << file;
        }
    }
}

TEST_F(InstallTree, EveryInstalledFileIsInExactlyOnePackage) {
    // Maps each installed path to the packages whose component install holds it. The first check
    // below finds files of the full install held by zero or several packages. The second finds
    // package files that the full install lacks.
    std::map<std::string, std::vector<std::string>> owners;
    for (const std::string package : kPackages) {
        for (const auto& file : filesBelow(prefix(package))) owners[file].push_back(package);
    }
    const auto all = filesBelow(prefix("all"));
    ASSERT_FALSE(all.empty());
    for (const auto& file : all) {
        const auto it = owners.find(file);
        EXPECT_TRUE(it != owners.end() && it->second.size() == 1)
            << file << " is in " << (it == owners.end() ? 0 : it->second.size()) << " packages";
    }
    for (const auto& [file, packages] : owners) {
        EXPECT_EQ(all.count(file), 1u) << file << " is in " << packages.front() << " only";
    }
}

TEST_F(InstallTree, OnlyPublicHeadersUnderTheQorvexFolder) {
    const fs::path include = prefix("libqorvex-dev") / "include";
    const auto headers = filesBelow(include);
    ASSERT_FALSE(headers.empty());
    std::string all;
    for (const auto& header : headers) {
        // Keeps the first two path parts: "qorvex/driver/kestrix.hpp" gives "qorvex/driver". A
        // header straight under qorvex, such as "qorvex/x.hpp", has no second '/', so the whole
        // name is kept and the check fails.
        const std::string area = header.substr(0, header.find('/', header.find('/') + 1));
        EXPECT_TRUE(area == "qorvex/driver" || area == "qorvex/transport" ||
                    area == "qorvex/upload")
            << header;
        const std::string name = fs::path(header).filename().string();
        for (const char* internal :
             {"clock.hpp", "crc32.hpp", "serial_line.hpp", "debug_dump.hpp", "tornel_bin.hpp",
              "adapter_frames.hpp", "bytes.hpp", "port_open.hpp"}) {
            EXPECT_NE(name, internal) << header << " is internal";
        }
        all += "#include <" + header + ">\n";
    }
    // From a folder outside the tree with only the installed include root: a public
    // header that reaches for a header which is not installed fails here.
    const fs::path tu = *root_ / "consumer.cpp";
    // Every installed header is included into one file, and main names qorvex::KestrixBaudrate_E
    // and qorvex::BAUD_1M, so those names must be reachable through the public headers alone.
    // -fsyntax-only means nothing is linked.
    std::ofstream(tu)
        << all
        << "int main() { qorvex::KestrixBaudrate_E rate = qorvex::BAUD_1M; return rate - 1; }\n";
    // Compiling from the scratch root leaves the source tree out of reach; the only include path
    // is the installed root.
    const Result r = run("cd " + quote(root_->string()) + " && " + quote(QORVEX_CXX_COMPILER) +
                         " -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I" +
                         quote(include.string()) + " consumer.cpp 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(InstallTree, ConsumersGetTheIncludeRoot) {
    // The CMake package's imported target names <prefix>/include, not <prefix>/include/qorvex.
    std::ifstream targets(prefix("libqorvex-dev") / kLibDir / "cmake/qorvex/qorvexTargets.cmake");
    // The imported target's include path is read from the generated targets file as text, without
    // running CMake.
    ASSERT_TRUE(targets.good());
    std::stringstream text;
    text << targets.rdbuf();
    EXPECT_NE(text.str().find("INTERFACE_INCLUDE_DIRECTORIES \"${_IMPORT_PREFIX}/include\""),
              std::string::npos)
        << text.str();

    // Without pkg-config only the pkg-config half is skipped; the CMake check above has already
    // run.
    if (run("command -v pkg-config >/dev/null 2>&1").status != 0)
        GTEST_SKIP() << "pkg-config is not installed";
    const fs::path pcDir = prefix("libqorvex-dev") / kLibDir / "pkgconfig";
    if (std::string(QORVEX_INSTALL_PREFIX) == "/usr") {
        // A build for /usr (the Debian packages' build) writes that prefix into
        // qorvex.pc, and pkg-config leaves the system's -I/usr/include out of --cflags.
        const Result r = run("PKG_CONFIG_PATH=" + quote(pcDir.string()) +
                             " pkg-config --variable=includedir qorvex");
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "/usr/include\n");
        return;
    }
    const Result r =
        run("PKG_CONFIG_PATH=" + quote(pcDir.string()) + " pkg-config --cflags qorvex");
    ASSERT_EQ(r.status, 0);
    const auto flag = r.out.find("-I");
    ASSERT_NE(flag, std::string::npos) << r.out;
    // Takes the text after the first -I up to the next space or newline: "-I/tmp/p/include \n"
    // gives "/tmp/p/include". canonical resolves links on both sides before comparing.
    const std::string dir = r.out.substr(flag + 2, r.out.find_first_of(" \n", flag) - flag - 2);
    EXPECT_EQ(fs::canonical(dir), fs::canonical(prefix("libqorvex-dev") / "include")) << r.out;
}

TEST_F(InstallTree, FirmwareImageIsNotInTheLibrary) {
    const Result lib = run("nm " + quote(QORVEX_LIBRARY_FILE) + " 2>&1");
    ASSERT_EQ(lib.status, 0) << lib.out;
    // Finding "Uploader" shows that nm really listed symbols, so the missing "tornel_bin" below
    // cannot come from an empty or failed listing.
    ASSERT_NE(lib.out.find("Uploader"), std::string::npos)
        << "nm listed none of the library's symbols";
    EXPECT_EQ(lib.out.find("tornel_bin"), std::string::npos);
    // The same listing of the image's own library does show it.
    const Result image = run("nm " + quote(QORVEX_IMAGE_LIBRARY_FILE) + " 2>&1");
    ASSERT_EQ(image.status, 0) << image.out;
    EXPECT_NE(image.out.find("tornel_bin"), std::string::npos) << image.out;
}

TEST_F(InstallTree, SimRunCommandReachesTheInstalledScript) {
    const Result r =
        run(quote((prefix("kestrix-sim") / "bin/kestrix-sim-run").string()) + " --help 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    // rfind at position 0 returns 0 only when the output starts with the usage line.
    EXPECT_EQ(r.out.rfind("usage: kestrix-sim-run ", 0), 0u) << r.out;
}

}  // namespace
