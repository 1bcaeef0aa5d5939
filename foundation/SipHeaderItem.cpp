#include "foundation/SipHeaderItem.h"

#include "foundation/TextUtil.h"

namespace qvsip {

namespace {

// "0", "0.", "0.0" up to "0.000": the only q values that refuse.
bool isZeroQuality(const std::optional<std::string>& q) {
    if (!q) return false;
    const std::string_view text = trim(*q);
    if (text.empty() || text.front() != '0') return false;
    return text.find_first_not_of("0.", 0) == std::string_view::npos;
}

}  // namespace

std::vector<SipHeaderItem> parseHeaderItems(std::string_view value) {
    std::vector<SipHeaderItem> items;
    for (const std::string_view piece : splitTopLevel(value, ',')) {
        const size_t semicolon = findTopLevel(piece, ';');
        const std::string_view head = trim(piece.substr(0, semicolon));
        if (head.empty()) continue;
        SipHeaderItem item;
        item.value = std::string(head);
        if (semicolon != std::string_view::npos) item.params = parseParams(piece.substr(semicolon + 1));
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<SipHeaderItem> headerItemList(const SipMessage& message, std::string_view name) {
    std::vector<SipHeaderItem> items;
    for (const std::string& value : message.headers(name)) {
        std::vector<SipHeaderItem> more = parseHeaderItems(value);
        items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return items;
}

bool acceptsMediaType(const std::vector<SipHeaderItem>& accept, std::string_view type) {
    const size_t slash = type.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view wantedType = type.substr(0, slash);
    const std::string_view wantedSubtype = type.substr(slash + 1);
    // 0: no range covers it; 1: "*/*"; 2: "type/*"; 3: the type itself.
    int bestRank = 0;
    bool bestAccepts = false;
    for (const SipHeaderItem& item : accept) {
        const size_t cut = item.value.find('/');
        if (cut == std::string::npos) continue;
        const std::string_view rangeType = trim(std::string_view(item.value).substr(0, cut));
        const std::string_view rangeSubtype = trim(std::string_view(item.value).substr(cut + 1));
        int rank = 0;
        if (rangeType == "*" && rangeSubtype == "*") {
            rank = 1;
        } else if (iequals(rangeType, wantedType) && rangeSubtype == "*") {
            rank = 2;
        } else if (iequals(rangeType, wantedType) && iequals(rangeSubtype, wantedSubtype)) {
            rank = 3;
        }
        if (rank <= bestRank) continue;
        bestRank = rank;
        bestAccepts = !isZeroQuality(findParam(item.params, "q"));
    }
    return bestAccepts;
}

}  // namespace qvsip
