// The built-in image and the build step that turns the image file into its source:
// exact bytes and length, and a clear stop for a missing or empty file.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "upload/tornel_bin.hpp"

namespace {

// One run of the embed script: the exit status, the generated source, and the combined stdout and
// stderr.
struct Embedded {
    int status;
    std::string source;    // the generated file
    std::string messages;  // what the script printed
};

// Reads the whole file as bytes. A missing file gives an empty string, which is how the tests see
// that no source was written.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class EmbedImage : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of a writable buffer in place. Each test therefore gets a
        // fresh directory for its image, output and log.
        char dirTemplate[] = "/tmp/qorvex-embed-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
    }
    // Removes the directory and everything the script wrote into it. The path is single-quoted for
    // the shell.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    Embedded embed(const std::string& image) {
        const std::string output = dir + "/tornel_bin.cpp";
        const std::string log = dir + "/log";
        // Runs the script in cmake's script mode (-P) with IMAGE and OUTPUT defined. Both output
        // streams go to the log, so error messages can be searched.
        const std::string command = "cmake -DIMAGE='" + image + "' -DOUTPUT='" + output + "' -P '" +
                                    QORVEX_SOURCE_DIR "/upload/embed_image.cmake' >'" + log +
                                    "' 2>&1";
        const int raw = std::system(command.c_str());
        // WIFEXITED and WEXITSTATUS unpack the std::system status. A run that did not exit
        // normally reports -1, so it never reads as success.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(output), readFile(log)};
    }

    void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    std::string dir;
};

TEST_F(EmbedImage, EveryByteValueAndTheLength) {
    std::string bytes;
    // All 256 byte values plus one more zero, so the length is 257 and a trailing zero byte must
    // not be dropped.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    bytes.push_back('\0');
    write(dir + "/image.bin", bytes);
    const Embedded result = embed(dir + "/image.bin");
    ASSERT_EQ(result.status, 0) << result.messages;
    EXPECT_NE(result.source.find("const uint32_t tornel_bin_len = 257;"), std::string::npos)
        << result.source;

    // Read the array back: every "0x.." in order, between the braces.
    const size_t open = result.source.find('{');
    // The array's bytes are read only between the first '{' and the next '}' after it.
    const size_t close = result.source.find('}', open);
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    std::string decoded;
    for (size_t at = result.source.find("0x", open); at < close;
         at = result.source.find("0x", at + 4)) {
        decoded.push_back(
            static_cast<char>(std::stoi(result.source.substr(at + 2, 2), nullptr, 16)));
    }
    EXPECT_EQ(decoded, bytes);
}

TEST_F(EmbedImage, MissingFileStopsTheBuildWithItsName) {
    const Embedded result = embed(dir + "/no-such-image.bin");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.messages.find("Drive firmware image not found"), std::string::npos)
        << result.messages;
    EXPECT_NE(result.messages.find("no-such-image.bin"), std::string::npos) << result.messages;
    // The script must stop before writing anything, so no output file exists to read.
    EXPECT_TRUE(result.source.empty());
}

TEST_F(EmbedImage, EmptyFileStopsTheBuild) {
    write(dir + "/empty.bin", "");
    const Embedded result = embed(dir + "/empty.bin");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.messages.find("Drive firmware image is empty"), std::string::npos)
        << result.messages;
}

// The image the build was configured with, read back from the build's cache.
std::string configuredImagePath() {
    // The build tree's CMakeCache.txt records the configured image as a FILEPATH entry.
    std::ifstream cache(std::string(QORVEX_BINARY_DIR) + "/CMakeCache.txt");
    const std::string key = "QORVEX_FIRMWARE_IMAGE:FILEPATH=";
    for (std::string line; std::getline(cache, line);) {
        // Only a line that begins with the key matches, and the value is the rest of that line. An
        // empty result means the key was not found.
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    }
    return {};
}

TEST(BuiltInImage, HoldsTheConfiguredFileByteForByte) {
    std::string path = configuredImagePath();
    ASSERT_FALSE(path.empty()) << "QORVEX_FIRMWARE_IMAGE not in the build's cache";
    // A relative path from the cache is taken relative to the source tree.
    if (path[0] != '/') path = std::string(QORVEX_SOURCE_DIR) + "/" + path;
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "cannot read " << path;
    // The extra parentheses around the first argument keep this a vector definition rather than a
    // function declaration.
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    ASSERT_EQ(tornel_bin_len, bytes.size());
    // The length is asserted first, so memcmp never reads past the end of either buffer.
    EXPECT_EQ(0, std::memcmp(tornel_bin, bytes.data(), bytes.size()));
}

TEST(BuiltInImage, PlaceholderHasTheDriveImageLength) {
    const std::string path = configuredImagePath();
    if (path.find("tornel_placeholder.bin") == std::string::npos) {
        // The length and header checks hold only for the placeholder, so a build with any other
        // image skips this case instead of failing it.
        GTEST_SKIP() << "built with another image: " << path;
    }
    EXPECT_EQ(tornel_bin_len, 87792u);
    EXPECT_EQ(0, std::memcmp(tornel_bin, "TORNEL PLACEHOLDER IMAGE", 24));
}

}  // namespace
