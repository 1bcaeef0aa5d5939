#pragma once

// PIDF presence documents (RFC 3863) with the data-model (RFC 4479) and RPID
// (RFC 4480) extensions: one fixed layout written, the elements that fill a
// PresenceStatus read.
// Thread: any; free functions without state.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ua/UserAgentTypes.h"

namespace qvsip {

// Larger documents are refused unread: a presence document of one tuple and
// one person is well under a kilobyte.
inline constexpr size_t kMaxPidfBytes = 65536;
// Deeper element nesting is refused: PIDF itself goes five levels deep.
inline constexpr int kMaxPidfDepth = 32;

// The document of status for the entity (the line's address of record).
// An activity that is not an RPID activity name goes as the text of
// rpid:other, so the document is always well formed.
std::string buildPidf(const PresenceStatus& status, const std::string& entity);

// The status a document carries; empty when it has no presence element, or
// when it is refused for its size, its number of tags or its depth (then
// *error, when given, says why).
std::optional<PresenceStatus> parsePidf(std::string_view body, std::string* error = nullptr);

// True for the activity names of RFC 4480 section 3.2 written as elements
// (other excluded: it carries free text).
bool isRpidActivity(std::string_view name);

}  // namespace qvsip
