/*
 * Builds the JSON pieces the commands share: the opening fields of each document, its text, and
 * values for floats, registers and adapters.
 */
#include "ctl/json.hpp"

#include <cstdlib>

namespace tornelctl {

Json document(const std::string& command) {
    Json doc = Json::object();
    doc["schema"] = kSchemaVersion;
    doc["command"] = command;
    return doc;
}

// The dump does not escape non-ASCII, and the replace handler keeps bad UTF-8 from throwing.
std::string serialized(const Json& json, int indent) {
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Parses floatText's decimal back as a double, so the JSON holds that shorter text's value.
Json number(float value) { return std::strtod(floatText(value).c_str(), nullptr); }

Json valueJson(const Value& value) {
    switch (value.reg->kind) {
        case Kind::U8:
        case Kind::U16:
        case Kind::U32: return value.asUnsigned();
        case Kind::Float: return number(value.asFloat());
        case Kind::Bytes: return formatValue(value);
    }
    // Reached only for a kind outside the switch, which gives null.
    return nullptr;
}

Json registerJson(const Value& value) {
    Json j = Json::object();
    j["name"] = value.reg->name;
    j["id"] = value.reg->raw();
    j["type"] = kindText(*value.reg);
    j["value"] = valueJson(value);
    if (value.reg->hasUnit()) j["unit"] = value.reg->unit;
    return j;
}

Json adapterJson(const Adapter& adapter) {
    Json j = Json::object();
    j["port"] = adapter.port;
    j["serial"] = adapter.serial.empty() ? Json(nullptr) : Json(adapter.serial);
    return j;
}

}  // namespace tornelctl
