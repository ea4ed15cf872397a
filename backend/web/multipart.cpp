#include "web/multipart.h"

#include <restinio/helpers/http_field_parsers/content-disposition.hpp>
#include <restinio/helpers/http_field_parsers/content-type.hpp>
#include <restinio/helpers/multipart_body.hpp>

namespace backend::web {

std::vector<FormPart> parse_form_data(std::string_view content_type, std::string_view body) {
    namespace mp = restinio::multipart_body;
    namespace hfp = restinio::http_field_parsers;
    const auto type = hfp::content_type_value_t::try_parse(content_type);
    if (!type || !iequals(type->media_type.type, "multipart") ||
        !iequals(type->media_type.subtype, "form-data"))
        return {};
    const auto boundary = hfp::find_first(type->media_type.parameters, "boundary");
    if (!boundary || mp::check_boundary_value(*boundary)) return {};
    const std::string mark = "--" + std::string(boundary->data(), boundary->size());

    std::vector<FormPart> parts;
    for (const auto raw : mp::split_multipart_body(body, mark)) {
        const auto part = mp::try_parse_part(raw);
        if (!part) return {};
        const auto disposition =
            part->fields.opt_value_of(restinio::http_field::content_disposition);
        if (!disposition) return {};
        const auto parsed = hfp::content_disposition_value_t::try_parse(*disposition);
        if (!parsed || parsed->value != "form-data") return {};
        const auto name = hfp::find_first(parsed->parameters, "name");
        if (!name) return {};
        FormPart out;
        out.name = std::string(name->data(), name->size());
        if (const auto filename = hfp::find_first(parsed->parameters, "filename"))
            out.filename = std::string(filename->data(), filename->size());
        if (const auto part_type = part->fields.opt_value_of(restinio::http_field::content_type))
            out.content_type = std::string(part_type->data(), part_type->size());
        out.body = std::string(part->body.data(), part->body.size());
        parts.push_back(std::move(out));
    }
    return parts;
}

} // namespace backend::web
