// image: what a firmware file holds and what flash would make of it, without an adapter:
// its format and addresses, the pages and their CRCs as the uploader sends them, the
// entry point and stack pointer, whether it fits and passes the vector-table check.

#include <cstdio>

#include <qorvex/upload/uploader.hpp>

#include "ctl/commands.hpp"
#include "ctl/image.hpp"
#include "ctl/json.hpp"
#include "ctl/status.hpp"

namespace tornelctl {

// Reads and summarizes the file, then writes the same facts twice, as the document and as text
// lines, ending with a table of each page's address and CRC.
int imageCommand(Context& context) {
    Console& out = context.console;
    const std::string& path = context.options.file;
    // Only unreadable files or files that are no image are refused here; a file that does not fit
    // or fails the vector check is reported, not rejected.
    const qorvex::ImageSummary s = summarizeImage(readImageFile(path, context.stopCheck()));
    const qorvex::VectorCheck& v = s.vectors;
    auto optionalNumber = [](const std::optional<uint32_t>& value) {
        return value ? Json(*value) : Json(nullptr);
    };

    Json doc = document("image");
    doc["ok"] = true;
    doc["file"] = path;
    doc["format"] = qorvex::imageFormatName(s.format);
    doc["first_address"] = s.firstAddress;
    doc["last_address"] = s.lastAddress;
    doc["bytes"] = s.size;
    doc["crc"] = s.crc;
    doc["entry_point"] = optionalNumber(s.entryPoint);
    // Null when there is no entry point; otherwise the entry point comes from the file or the
    // vector table.
    doc["entry_point_source"] =
        !s.entryPoint ? Json(nullptr) : Json(s.entryPointFromFile ? "file" : "vector table");
    doc["stack_pointer"] = optionalNumber(v.stackPointer);
    doc["fits"] = s.fits;
    doc["vector_table"] = {{"ok", v.ok}, {"problem", v.ok ? Json(nullptr) : Json(v.problem)}};
    Json pages = Json::array();
    for (const qorvex::PageCrc& page : s.pages)
        pages.push_back({{"address", page.address}, {"crc", page.crc}});
    doc["pages"] = pages;

    const std::size_t count = s.pages.size();
    out.result(path + ": " + qorvex::imageFormatName(s.format) + ", " +
               addressText(s.firstAddress) + " to " + addressText(s.lastAddress));
    out.result("  bytes          " + std::to_string(s.size) + " (" + std::to_string(count) +
               (count == 1 ? " page" : " pages") + " of " +
               std::to_string(qorvex::Uploader::kPageSize) + ")");
    out.result("  CRC-32/MPEG-2  " + addressText(s.crc));
    // The text calls the vector-table source the reset address.
    out.result("  entry point    " +
               (s.entryPoint ? addressText(*s.entryPoint) +
                                   (s.entryPointFromFile ? " (the file's)" : " (reset address)")
                             : std::string("none")));
    out.result("  stack pointer  " +
               (v.stackPointer ? addressText(*v.stackPointer) : std::string("none")));
    out.result("  fits           " + std::string(s.fits ? "yes" : "no") + " (at most " +
               std::to_string(applicationRegionBytes()) + " bytes)");
    out.result("  vector table   " +
               (v.ok ? std::string("ok") : "fails: " + v.problem + " (flash needs --force)"));
    out.result(out.paint("  PAGE  ADDRESS     CRC-32/MPEG-2", Paint::Heading));
    for (std::size_t i = 0; i < count; ++i) {
        char line[64];
        // Pages are numbered from 1, left-aligned in six columns, with the address and CRC as
        // eight-digit hex.
        std::snprintf(line, sizeof line, "  %-6zu0x%08X  0x%08X", i + 1,
                      static_cast<unsigned>(s.pages[i].address),
                      static_cast<unsigned>(s.pages[i].crc));
        out.result(line);
    }
    out.document(serialized(doc));
    return kDone;
}

}  // namespace tornelctl
