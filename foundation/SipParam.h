#pragma once

// One ;name[=value] parameter of a URI, a Via, a name-address or an fmtp value,
// and the functions that read, change and print parameter lists. Every name
// comparison ignores ASCII case.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsip {

struct SipParam {
    std::string name;
    // Absent for a bare name such as lr; present and possibly empty for name=.
    std::optional<std::string> value;

    SipParam() = default;
    SipParam(std::string name, std::optional<std::string> value = std::nullopt)
        : name(std::move(name)), value(std::move(value)) {}

    bool operator==(const SipParam&) const = default;
};

// Cuts at top-level separators, trims each piece, skips empty ones and splits
// name=value at the first '='. Names are not validated.
std::vector<SipParam> parseParams(std::string_view text, char separator = ';');

// The value of the first parameter of that name ("" for a bare name).
std::optional<std::string> findParam(const std::vector<SipParam>& params, std::string_view name);
bool hasParam(const std::vector<SipParam>& params, std::string_view name);

// Replaces the value of the first parameter of that name, or appends one.
void setParam(std::vector<SipParam>& params, std::string_view name, std::optional<std::string> value);

// Removes every parameter of that name.
void removeParam(std::vector<SipParam>& params, std::string_view name);

// separator name[=value] for each parameter; CR, LF and NUL are left out.
std::string formatParams(const std::vector<SipParam>& params, char separator = ';');

}  // namespace qvsip
