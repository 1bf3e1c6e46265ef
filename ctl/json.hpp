#pragma once
// The JSON side of tornelctl: documents keep their fields in the order written, numbers
// are numbers, and a float travels as the shortest decimal that reads back as it.

#include <nlohmann/json.hpp>

#include "ctl/adapter.hpp"
#include "ctl/registers.hpp"

namespace tornelctl {

using Json = nlohmann::ordered_json;

// Every document starts with these: the schema version and the command's name.
constexpr int kSchemaVersion = 1;
Json document(const std::string& command);

// The document's text. Text that is not UTF-8 (a path or a name as typed, in Latin-1)
// has its bad bytes replaced by U+FFFD: the document is still written, and how the
// command ended does not depend on it. Every document and value is written through this.
std::string serialized(const Json& json, int indent = -1);

// 0.1f as 0.1, not 0.10000000149011612.
Json number(float value);
// The value as JSON: a number, or hex text for byte fields.
Json valueJson(const Value& value);
// {"name", "id", "type", "value", "unit"?}
Json registerJson(const Value& value);
// {"port", "serial"}: the serial null when not known.
Json adapterJson(const Adapter& adapter);

}  // namespace tornelctl
