#include "foundation/SipParam.h"

#include <algorithm>

#include "foundation/TextUtil.h"

namespace qvsip {

std::vector<SipParam> parseParams(std::string_view text, char separator) {
    std::vector<SipParam> params;
    for (std::string_view piece : splitTopLevel(text, separator)) {
        piece = trim(piece);
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            params.emplace_back(std::string(piece));
        } else {
            params.emplace_back(std::string(trim(piece.substr(0, equals))),
                                std::string(trim(piece.substr(equals + 1))));
        }
    }
    return params;
}

std::optional<std::string> findParam(const std::vector<SipParam>& params, std::string_view name) {
    for (const SipParam& p : params) {
        if (iequals(p.name, name)) return p.value.value_or(std::string());
    }
    return std::nullopt;
}

bool hasParam(const std::vector<SipParam>& params, std::string_view name) {
    return std::any_of(params.begin(), params.end(),
                       [&](const SipParam& p) { return iequals(p.name, name); });
}

void setParam(std::vector<SipParam>& params, std::string_view name, std::optional<std::string> value) {
    for (SipParam& p : params) {
        if (iequals(p.name, name)) {
            p.value = std::move(value);
            return;
        }
    }
    params.emplace_back(std::string(name), std::move(value));
}

void removeParam(std::vector<SipParam>& params, std::string_view name) {
    params.erase(std::remove_if(params.begin(), params.end(),
                                [&](const SipParam& p) { return iequals(p.name, name); }),
                 params.end());
}

std::string formatParams(const std::vector<SipParam>& params, char separator) {
    std::string out;
    for (const SipParam& p : params) {
        out.push_back(separator);
        appendWithoutLineBreaks(out, p.name);
        if (p.value) {
            out.push_back('=');
            appendWithoutLineBreaks(out, *p.value);
        }
    }
    return out;
}

}  // namespace qvsip
