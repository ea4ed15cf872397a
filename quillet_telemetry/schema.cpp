#include "quillet_telemetry/schema.h"

#include "support/text.h"
#include "support/timeutil.h"

#include <algorithm>

namespace quillet_telemetry {
namespace {

using support::quote;

std::string forbidden_message(const std::string& field_name, const std::string& path) {
    return "forbidden field " + quote(field_name) + " at path " + quote(path) +
           " \xE2\x80\x94 this name is on the PII denylist. Pick a non-PII name or extend "
           "forbidden_fields if you're sure the value is safe.";
}

[[noreturn]] void refuse(const EventSchema& schema, const std::string& field,
                         const std::string& problem) {
    throw EventValidationError(schema.class_name + "." + field + ": " + problem);
}

void check_value(const EventSchema& schema, const FieldSpec& spec, const Json& value) {
    if (value.is_null()) {
        if (!spec.optional) refuse(schema, spec.name, "may not be null");
        return;
    }
    switch (spec.type) {
    case FieldType::Bool:
        if (!value.is_boolean()) refuse(schema, spec.name, "expected a boolean");
        return;
    case FieldType::Int:
        if (!value.is_number_integer()) refuse(schema, spec.name, "expected an integer");
        return;
    case FieldType::Any:
        return;
    case FieldType::String:
        break;
    }
    if (!value.is_string()) refuse(schema, spec.name, "expected a string");
    const auto& text = value.get_ref<const std::string&>();
    if (!spec.choices.empty() &&
        std::find(spec.choices.begin(), spec.choices.end(), text) == spec.choices.end()) {
        std::string allowed;
        for (const auto& c : spec.choices)
            allowed += (allowed.empty() ? "" : ", ") + quote(c);
        refuse(schema, spec.name, quote(text) + " is not one of " + allowed);
    }
    if (spec.check) spec.check(text);
}

Json validated_fields(const EventSchema& schema, const Json& values) {
    if (!values.is_object())
        throw EventValidationError(schema.class_name + ": fields must be given as an object");
    for (const auto& [key, _] : values.items()) {
        const bool declared = std::any_of(schema.fields.begin(), schema.fields.end(),
                                          [&](const FieldSpec& f) { return f.name == key; });
        if (!declared)
            throw EventValidationError(schema.class_name + ": unknown field " + quote(key));
    }
    Json out = Json::object();
    for (const auto& spec : schema.fields) {
        auto it = values.find(spec.name);
        Json value;
        if (it != values.end())
            value = *it;
        else if (spec.default_value)
            value = *spec.default_value;
        else if (!spec.optional)
            refuse(schema, spec.name, "field required");
        check_value(schema, spec, value);
        out[spec.name] = std::move(value);
    }
    return out;
}

} // namespace

ForbiddenFieldError::ForbiddenFieldError(std::string field, std::string where)
    : std::invalid_argument(forbidden_message(field, where)), field_name(std::move(field)),
      path(std::move(where)) {}

BaseEvent::BaseEvent(const EventSchema& schema, const Json& values)
    : class_name_(schema.class_name), event_name_(schema.event_name),
      ts_(std::chrono::system_clock::now()), fields_(validated_fields(schema, values)) {}

Json BaseEvent::to_json() const {
    Json out = Json::object();
    out["event_name"] = event_name_;
    out["ts"] = support::iso_format_utc(std::chrono::floor<std::chrono::microseconds>(ts_));
    for (const auto& [key, value] : fields_.items())
        out[key] = value;
    return out;
}

void walk_for_forbidden(const Json& payload, const FieldSet& forbidden, const std::string& path) {
    if (payload.is_object()) {
        for (const auto& [key, value] : payload.items()) {
            const std::string here = path.empty() ? key : path + "." + key;
            if (forbidden.count(key)) throw ForbiddenFieldError(key, here);
            walk_for_forbidden(value, forbidden, here);
        }
    } else if (payload.is_array()) {
        for (size_t i = 0; i < payload.size(); ++i)
            walk_for_forbidden(payload[i], forbidden, path + "[" + std::to_string(i) + "]");
    }
}

void walk_for_forbidden(const BaseEvent& event, const FieldSet& forbidden,
                        const std::string& path) {
    walk_for_forbidden(event.to_json(), forbidden, path);
}

} // namespace quillet_telemetry
