/*
 * Reads string members of node data and turns one input element into text, taking either the value
 * on its handle or its literal, and naming the failing element.
 */
#include "engine/node_io.h"

namespace fenmarlo {

const std::string* string_member(const JsonValue& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return nullptr;
    // The pointer refers into `object` and stays valid only while that value is unchanged.
    return &found->get_ref<const std::string&>();
}

Result<std::string> input_value_text(const JsonValue& element, std::size_t index, const HandleValues& handle_values)
{
    auto i = std::to_string(index);
    const std::string* type = string_member(element, "type");
    if (!type)
        return make_error("Missing type for input " + i);
    if (*type == "take_value") {
        // Element 2 reads handle "input-2".
        auto found = handle_values.find("input-" + i);
        if (found == handle_values.end())
            return make_error("Missing value for input " + i);
        return json_compact_text(found->second);
    }
    if (*type == "json_literal") {
        const std::string* literal = string_member(element, "literalValue");
        if (!literal)
            return make_error("Missing literalValue for input " + i);
        // Returned as written, unlike a taken value.
        return *literal;
    }
    return make_error("Unknown input type: " + *type);
}

} // namespace fenmarlo
