// RFC 8599 push parameters in a line's REGISTER Contact, and the registrar's
// push support read from its 2xx. Runs on the core's loop thread only.

#include <algorithm>
#include <string>
#include <string_view>

#include "foundation/SipParam.h"
#include "foundation/TextUtil.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {

namespace {

// A push refresh hint longer than a day means nothing to a registration that
// lasts a day at most.
constexpr int64_t kMaxPushRefreshSeconds = 86400;

bool pushOn(const PushParams& push) { return !push.provider.empty() && !push.prid.empty(); }

// One pair of surrounding double quotes removed, nothing else unescaped.
std::string_view withoutQuotes(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

std::string UserAgent::Impl::registerContact(const Line& line, const SipTarget& target) {
    SipUri uri(line.config.user, localHost(target.address), localPort(target.transport));
    if (target.transport == TransportKind::TCP) uri.params.emplace_back("transport", "tcp");
    if (target.transport == TransportKind::TLS) uri.params.emplace_back("transport", "tls");
    const PushParams& push = line.config.push;
    const bool withPush = pushOn(push);
    if (withPush) {
        uri.params.emplace_back("pn-provider", escapeUriParam(push.provider));
        if (!push.param.empty()) uri.params.emplace_back("pn-param", escapeUriParam(push.param));
        uri.params.emplace_back("pn-prid", escapeUriParam(push.prid));
    }
    std::string value = "<";
    value += uri.toString();
    value += '>';
    if (withPush && push.pnsreg) value += ";+sip.pnsreg";
    if (!line.config.instanceId.empty()) value += ";+sip.instance=\"<" + line.config.instanceId + ">\"";
    return value;
}

PushSupport UserAgent::Impl::parsePushSupport(const SipMessage& response, const std::string& provider) {
    PushSupport support;
    for (const std::string& header : response.headers("Feature-Caps")) {
        // A Feature-Caps header may list several values separated by commas.
        for (std::string_view value : splitTopLevel(header, ',')) {
            const std::vector<SipParam> params = parseParams(value, ';');
            if (const auto pns = findParam(params, "+sip.pns")) {
                for (std::string_view name : split(withoutQuotes(trim(*pns)), ',')) {
                    if (iequals(trim(name), provider)) support.supported = true;
                }
            }
            if (const auto pnsreg = findParam(params, "+sip.pnsreg")) {
                const auto seconds = toInt64(withoutQuotes(trim(*pnsreg)));
                support.refreshSeconds =
                    seconds && *seconds >= 0 ? static_cast<int32_t>(std::min(*seconds, kMaxPushRefreshSeconds)) : 0;
            }
        }
    }
    if (!support.supported) support.refreshSeconds = 0;
    return support;
}

}  // namespace qvsip
