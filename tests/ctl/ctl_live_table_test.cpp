// watch's live table never wraps or scrolls: lines are cut by the columns they show
// (escape sequences take none and are never cut in two, a cut line resets its
// attributes), columns that do not fit go least needed first so that STATUS and MODE
// stay, and a terminal too short for every drive gets no more lines than it has rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "ctl/console.hpp"
#include "ctl/watch.hpp"

namespace {

using tornelctl::Console;
using tornelctl::cutToWidth;
using tornelctl::LiveRow;
using tornelctl::visibleWidth;

TEST(CtlLiveTable, LinesAreCutByTheColumnsTheyShow) {
    struct Row {
        const char* name;
        std::string text;
        std::size_t width;  // visibleWidth(text)
        std::size_t columns;
        std::string cut;
    };
    const std::vector<Row> rows = {
        {"plain text that fits", "abc", 3, 3, "abc"},
        {"plain text cut", "abcdef", 6, 3, "abc"},
        {"a bold line that fits is left alone", "\x1b[1mabc\x1b[0m", 3, 3, "\x1b[1mabc\x1b[0m"},
        {"a bold line cut keeps its escape whole and resets", "\x1b[1mabcdef\x1b[0m", 6, 3,
         "\x1b[1mabc\x1b[0m"},
        {"escape sequences take no columns", "\x1b[1;31mab\x1b[0m", 2, 2, "\x1b[1;31mab\x1b[0m"},
        {"a colour change before the cut", "ab\x1b[32mcd\x1b[0mef", 6, 3, "ab\x1b[32mc\x1b[0m"},
        {"an escape right at the cut is kept whole", "abc\x1b[1mdef", 6, 3,
         "abc\x1b[1m\x1b[0m"},
        {"cut to nothing", "\x1b[1mabc", 3, 0, "\x1b[1m\x1b[0m"},
        {"a degree sign is one column", "31 \xC2\xB0" "C", 5, 4, "31 \xC2\xB0"},
        {"a character is never split", "\xC2\xB0\xC2\xB0\xC2\xB0", 3, 2, "\xC2\xB0\xC2\xB0"},
        {"an escape the text ends inside of shows nothing", "ab\x1b[1", 2, 1, "a"},
        {"a cursor movement takes no columns", "\x1b[4A\r\x1b[2Kabcd", 4, 2,
         "\x1b[4A\r\x1b[2Kab\x1b[0m"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(visibleWidth(row.text), row.width) << row.name;
        const std::string cut = cutToWidth(row.text, row.columns);
        EXPECT_EQ(cut, row.cut) << row.name;
        EXPECT_LE(visibleWidth(cut), row.columns) << row.name;
    }
}

// Three drives, one in a mode with a long name.
std::vector<LiveRow> threeDrives() {
    std::vector<LiveRow> rows(3);
    const uint16_t ids[] = {10, 11, 2000};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].id = ids[i];
        rows[i].state.position = -123.4567f * static_cast<float>(i);
        rows[i].state.velocity = 12.5f;
        rows[i].state.torque = -0.25f;
        rows[i].state.temperature = 31;
        rows[i].state.statusWord = 0x8000;
        rows[i].mode = i == 2 ? "position-profile" : "idle";
    }
    return rows;
}

// The column `part` starts at in `line` (headings hold a two-byte degree sign).
std::size_t columnOf(const std::string& line, const std::string& part) {
    const std::size_t at = line.find(part);
    return at == std::string::npos ? std::string::npos : visibleWidth(line.substr(0, at));
}

std::string withoutEscapes(const std::string& line) {
    return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
}

TEST(CtlLiveTable, ColumnsThatDoNotFitGoLeastNeededFirst) {
    struct Row {
        int width;
        std::vector<std::string> shown;  // the headings left, in order
    };
    const std::vector<std::string> all = {"ID",      "POSITION", "VELOCITY", "TORQUE",
                                          "TEMP \xC2\xB0" "C", "STATUS",   "MODE"};
    const std::vector<Row> rows = {
        {200, all},
        {75, all},
        {72, {"ID", "POSITION", "VELOCITY", "TORQUE", "STATUS", "MODE"}},
        {71, {"ID", "POSITION", "VELOCITY", "TORQUE", "STATUS", "MODE"}},
        {60, {"ID", "POSITION", "VELOCITY", "STATUS", "MODE"}},
        {44, {"ID", "POSITION", "STATUS", "MODE"}},
        {40, {"ID", "STATUS", "MODE"}},
        {20, {"ID", "STATUS", "MODE"}},
    };
    const std::vector<LiveRow> drives = threeDrives();
    const Console console(-1, -1, {false, false, true});
    for (const Row& row : rows) {
        const std::vector<std::string> lines = tornelctl::liveTable(1000, 2.5, drives, row.width, 0, console);
        ASSERT_EQ(lines.size(), 2 + drives.size()) << row.width;
        for (const std::string& line : lines) {
            EXPECT_LE(visibleWidth(line), static_cast<std::size_t>(row.width))
                << row.width << ": " << line;
            // Only whole attribute sequences: none was cut in two.
            EXPECT_EQ(withoutEscapes(line).find('\x1b'), std::string::npos) << line;
        }
        const std::string& header = lines[1];
        EXPECT_EQ(header.rfind("\x1b[1m", 0), 0u) << "bold: " << header;
        EXPECT_EQ(header.substr(header.size() - 4), "\x1b[0m") << "reset at its end: " << header;
        const std::string plain = withoutEscapes(header);
        for (const std::string& h : all) {
            const bool expected = std::find(row.shown.begin(), row.shown.end(), h) != row.shown.end();
            EXPECT_EQ(plain.find(h) != std::string::npos, expected) << row.width << ": " << h;
        }
        // Each value stands under its heading: right-aligned numbers end where their
        // heading ends, STATUS and MODE start where theirs start.
        for (std::size_t d = 0; d < drives.size(); ++d) {
            const std::string& line = lines[2 + d];
            const std::string id = std::to_string(drives[d].id);
            EXPECT_EQ(columnOf(line, id) + id.size(), columnOf(plain, "ID") + 2) << line;
            if (row.width < 30) continue;  // cut at the right edge: checked below
            EXPECT_EQ(columnOf(line, "0x8000"), columnOf(plain, "STATUS")) << line;
            EXPECT_EQ(columnOf(line, drives[d].mode), columnOf(plain, "MODE")) << line;
            EXPECT_EQ(line.substr(line.size() - drives[d].mode.size()), drives[d].mode) << line;
        }
    }
    // Narrower than ID, STATUS and MODE: the lines are cut at the right edge, so STATUS
    // stays and the long mode name is cut.
    const std::vector<std::string> narrow = tornelctl::liveTable(1000, 2.5, drives, 20, 0, console);
    EXPECT_EQ(narrow[2], "  10  0x8000  idle");
    EXPECT_EQ(narrow[4], "2000  0x8000  positi");
}

TEST(CtlLiveTable, AShortTerminalGetsNoMoreLinesThanItHasRowsLessOne) {
    struct Row {
        int height;
        std::size_t lines;
        std::string last;
    };
    const std::vector<Row> rows = {
        {0, 5, "2000"},  // unknown: every drive
        {40, 5, "2000"},
        {6, 5, "2000"},
        {5, 4, "(2 more drives: the terminal is too short to show them)"},
        {4, 3, "(3 more drives: the terminal is too short to show them)"},
        {3, 2, "ID"},
        {1, 1, "loop 1000 cycles/s"},
    };
    const Console console(-1, -1, {false, false, false});
    for (const Row& row : rows) {
        const auto lines = tornelctl::liveTable(1000, 2.5, threeDrives(), 100, row.height, console);
        ASSERT_EQ(lines.size(), row.lines) << row.height;
        EXPECT_NE(lines.back().find(row.last), std::string::npos) << row.height << ": " << lines.back();
    }
}

}  // namespace
