#include "qor/providers/manifest_reader.h"

#include <cstdint>
#include <string>
#include <utility>

#include <simdjson.h>

namespace qor::providers::ambientcg {

using qor::core::Json;
namespace json_text = qor::core::json_text;

namespace {

// One value of the parsed text as the general reader would have given it.
Json to_json(const simdjson::dom::element& value)
{
    using simdjson::dom::element_type;
    switch (value.type()) {
    case element_type::ARRAY: {
        Json out = Json::array();
        const simdjson::dom::array items = value.get_array().value_unsafe();
        out.get_ref<Json::array_t&>().reserve(items.size());
        for (const simdjson::dom::element item : items)
            out.push_back(to_json(item));
        return out;
    }
    case element_type::OBJECT: {
        Json out = Json::object();
        const simdjson::dom::object members = value.get_object().value_unsafe();
        out.get_ref<Json::object_t&>().reserve(members.size());
        // A repeated key keeps its first place and takes its last value.
        for (const simdjson::dom::key_value_pair member : members)
            out[std::string(member.key)] = to_json(member.value);
        return out;
    }
    case element_type::INT64: {
        // The general reader keeps a number without a sign as unsigned.
        const std::int64_t number = value.get_int64().value_unsafe();
        return number >= 0 ? Json(static_cast<std::uint64_t>(number)) : Json(number);
    }
    case element_type::UINT64:
        return Json(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return Json(value.get_double().value_unsafe());
    case element_type::STRING:
        return Json(std::string(value.get_string().value_unsafe()));
    case element_type::BOOL:
        return Json(value.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
        break;
    }
    return Json();
}

// The general reader, for the text the fast one refuses: it gives the same entries or the
// error the text deserves (numbers beyond 64 bits, for one, it reads and the fast one does not).
std::optional<std::size_t> read_whole(std::string_view text, const std::function<void(Json&&)>& entry)
{
    Json value = json_text::loads(text);
    if (value.is_object() && value.contains("materials"))
        value = std::move(value["materials"]);
    if (!value.is_array() || value.empty())
        return std::nullopt;
    for (auto& item : value)
        entry(std::move(item));
    return value.size();
}

}  // namespace

std::optional<std::size_t> for_each_manifest_entry(std::string_view text, const std::function<void(Json&&)>& entry)
{
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // The same nesting limit as the general reader: deeper text goes to it for its error.
    if (parser.allocate(text.size(), json_text::DEFAULT_MAX_DEPTH) != simdjson::SUCCESS)
        return read_whole(text, entry);
    const simdjson::padded_string padded(text);
    if (parser.parse(padded).get(root) != simdjson::SUCCESS)
        return read_whole(text, entry);

    simdjson::dom::element list = root;
    if (root.is_object()) {
        bool found = false;
        const simdjson::dom::object members = root.get_object().value_unsafe();
        for (const simdjson::dom::key_value_pair member : members) {
            if (member.key == "materials") {
                list = member.value;
                found = true;
            }
        }
        if (!found)
            return std::nullopt;
    }
    if (!list.is_array())
        return std::nullopt;
    const simdjson::dom::array entries = list.get_array().value_unsafe();
    std::size_t count = 0;
    for (const simdjson::dom::element item : entries) {
        entry(to_json(item));
        ++count;
    }
    return count == 0 ? std::nullopt : std::optional<std::size_t>(count);
}

}  // namespace qor::providers::ambientcg
