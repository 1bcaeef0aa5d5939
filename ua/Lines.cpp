#include "ua/UserAgentImpl.h"

#include "foundation/Random.h"

namespace qvsip {

UserAgent::Impl::Line::Line() : regCallId(randomToken(24)), regFromTag(randomToken(10)) {}

int UserAgent::Impl::addLine(const LineConfig& config) {
    int id = nextLineId++;
    Line& line = lines[id];
    line.id = id;
    line.config = config;
    return id;
}

bool UserAgent::Impl::removeLine(int lineId) { return lines.erase(lineId) > 0; }

bool UserAgent::Impl::registerLine(int lineId) { return false; }

bool UserAgent::Impl::unregisterLine(int lineId) { return false; }

bool UserAgent::Impl::setPush(int lineId, const PushParams& params) {
    Line* line = findLine(lineId);
    if (!line) return false;
    line->config.push = params;
    return true;
}

void UserAgent::Impl::sendRegister(Line& line, int expires) {}

void UserAgent::Impl::sendRegisterTo(Line& line, int expires) {}

void UserAgent::Impl::onRegisterResponse(int lineId, const SipMessage* response) {}

void UserAgent::Impl::scheduleReRegister(Line& line, int64_t seconds) {}

void UserAgent::Impl::notifyRegistration(Line& line, int statusCode, const std::string& reason) {}

}  // namespace qvsip
