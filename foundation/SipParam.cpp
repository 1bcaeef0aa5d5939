#include "foundation/SipParam.h"

#include <algorithm>

#include "foundation/SipValueParts.h"
#include "foundation/TextUtil.h"

namespace qvsip {

std::vector<SipParam> parseParams(std::string_view text, char separator) {
    std::vector<SipParam> params;
    // Every piece but empty ones becomes a parameter, so the separators bound
    // the count and one allocation holds them all.
    params.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), separator)) + 1);
    for (size_t start = 0;;) {
        const size_t at = findTopLevel(text, separator, start);
        const std::string_view piece =
            trim(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (!piece.empty()) {
            const size_t equals = piece.find('=');
            if (equals == std::string_view::npos) {
                params.emplace_back(std::string(piece));
            } else {
                params.emplace_back(std::string(trim(piece.substr(0, equals))),
                                    std::string(trim(piece.substr(equals + 1))));
            }
        }
        if (at == std::string_view::npos) return params;
        start = at + 1;
    }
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

void appendParams(std::string& out, const std::vector<SipParam>& params, char separator) {
    for (const SipParam& p : params) {
        out.push_back(separator);
        appendWithoutLineBreaks(out, p.name);
        if (p.value) {
            out.push_back('=');
            appendWithoutLineBreaks(out, *p.value);
        }
    }
}

std::string formatParams(const std::vector<SipParam>& params, char separator) {
    std::string out;
    appendParams(out, params, separator);
    return out;
}

}  // namespace qvsip
