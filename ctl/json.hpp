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

// 0.1f as 0.1, not 0.10000000149011612.
Json number(float value);
// The value as JSON: a number, or hex text for byte fields.
Json valueJson(const Value& value);
// {"name", "id", "type", "value", "unit"?}
Json registerJson(const Value& value);
// {"port", "serial"}: the serial null when not known.
Json adapterJson(const Adapter& adapter);

}  // namespace tornelctl
