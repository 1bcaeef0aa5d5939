#include "ua/presence/Pidf.h"

#include <array>
#include <vector>

#include "foundation/TextUtil.h"
#include "ua/presence/Xml.h"

namespace qvsip {
namespace {

// RFC 4480 section 3.2, the activities written as empty elements.
constexpr std::array<std::string_view, 26> kRpidActivities = {
    "appointment", "away",     "breakfast",         "busy",         "dinner",   "holiday",   "in-transit",
    "looking-for-work", "lunch", "meal",            "meeting",      "on-the-phone", "performance",
    "permanent-absence", "playing", "presentation", "shopping",     "sleeping", "spectator", "steering",
    "travel",   "tv",       "unknown",              "vacation",     "working",  "worship",
};

}  // namespace

bool isRpidActivity(std::string_view name) {
    for (std::string_view activity : kRpidActivities) {
        if (name == activity) return true;
    }
    return false;
}

std::string buildPidf(const PresenceStatus& status, const std::string& entity) {
    std::string out;
    out.reserve(512 + entity.size() + 2 * status.note.size() + status.activity.size() + status.contact.size());
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
           "xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" "
           "entity=\"";
    out += xmlEscape(entity);
    out += "\">\r\n";
    out += " <tuple id=\"t1\">\r\n  <status><basic>";
    out += status.open ? "open" : "closed";
    out += "</basic></status>\r\n";
    if (!status.contact.empty()) out += "  <contact>" + xmlEscape(status.contact) + "</contact>\r\n";
    if (!status.note.empty()) out += "  <note>" + xmlEscape(status.note) + "</note>\r\n";
    out += " </tuple>\r\n";
    if (!status.activity.empty()) {
        out += " <dm:person id=\"p1\">\r\n  <rpid:activities>";
        // Only a known activity name may become an element name; any other
        // text would make the document ill-formed, so it is the free text of
        // rpid:other instead (RFC 4480 section 3.2).
        if (isRpidActivity(status.activity)) {
            out += "<rpid:" + status.activity + "/>";
        } else {
            out += "<rpid:other>" + xmlEscape(status.activity) + "</rpid:other>";
        }
        out += "</rpid:activities>\r\n";
        if (!status.note.empty()) out += "  <dm:note>" + xmlEscape(status.note) + "</dm:note>\r\n";
        out += " </dm:person>\r\n";
    }
    out += "</presence>\r\n";
    return out;
}

std::optional<PresenceStatus> parsePidf(std::string_view body, std::string* error) {
    auto refuse = [error](const char* why) -> std::optional<PresenceStatus> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (body.size() > kMaxPidfBytes) return refuse("presence document too large");
    std::vector<size_t> starts;
    bool truncated = false;
    const std::vector<XmlTag> tags = tokenizeXml(body, starts, &truncated);
    if (truncated) return refuse("presence document has too many elements");

    // The depth is counted only to refuse what no presence document needs;
    // the reading below never descends into anything.
    int depth = 0;
    for (const XmlTag& tag : tags) {
        if (tag.selfClosing) continue;
        depth += tag.closing ? -1 : 1;
        if (depth > kMaxPidfDepth) return refuse("presence document nested too deeply");
    }

    bool sawPresence = false;
    int tupleDepth = 0;
    bool sawBasic = false;
    bool open = true;
    bool inActivities = false;
    std::string entity;
    std::string contact;
    std::string tupleNote;
    std::string otherNote;
    std::string activity;

    for (size_t i = 0; i < tags.size(); ++i) {
        const XmlTag& tag = tags[i];
        const std::string& name = tag.name;
        if (name == "presence") {
            if (tag.closing) continue;
            sawPresence = true;
            entity = xmlAttribute(tag.attributes, "entity");
        } else if (name == "tuple") {
            if (tag.closing) {
                --tupleDepth;
            } else if (!tag.selfClosing) {
                ++tupleDepth;
            }
        } else if (name == "basic") {
            if (tag.closing || sawBasic) continue;
            sawBasic = true;
            open = iequals(xmlElementText(tags, i, starts, body), "open");
        } else if (name == "note") {
            if (tag.closing) continue;
            if (tupleDepth >= 1 && tupleNote.empty()) {
                tupleNote = xmlElementText(tags, i, starts, body);
            } else if (otherNote.empty()) {
                otherNote = xmlElementText(tags, i, starts, body);
            }
        } else if (name == "contact") {
            if (!tag.closing && contact.empty()) contact = xmlElementText(tags, i, starts, body);
        } else if (name == "activities") {
            inActivities = !tag.closing && !tag.selfClosing;
        } else if (inActivities && !tag.closing && activity.empty()) {
            activity = name == "other" ? xmlElementText(tags, i, starts, body) : name;
        }
    }
    if (!sawPresence) return refuse("no presence element");

    PresenceStatus status;
    status.open = sawBasic ? open : false;
    status.note = !tupleNote.empty() ? tupleNote : otherNote;
    status.activity = activity;
    status.entity = entity;
    status.contact = contact;
    return status;
}

}  // namespace qvsip
