#include "media/SdesCrypto.h"

#include <vector>

#include "foundation/Base64.h"
#include "foundation/TextUtil.h"

namespace qvsip {
namespace {

constexpr int64_t kMaxTag = 999999999;  // RFC 4568 section 9.1: 1*9DIGIT

std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::string_view piece : split(trim(text), ' ')) {
        if (!piece.empty()) out.push_back(piece);
    }
    return out;
}

bool isDecimal(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::optional<SdesCrypto> parseCryptoAttribute(std::string_view value) {
    const auto parts = tokens(value);
    if (parts.size() < 3) return std::nullopt;

    SdesCrypto crypto;
    if (!isDecimal(parts[0])) return std::nullopt;
    const auto tag = toInt64(parts[0]);
    if (!tag || *tag < 0 || *tag > kMaxTag) return std::nullopt;
    crypto.tag = static_cast<int32_t>(*tag);

    const auto suite = srtpSuiteFromName(parts[1]);
    if (!suite) return std::nullopt;
    crypto.keys.suite = *suite;

    // Only the first key parameter is used.
    std::string_view keyParam = parts[2].substr(0, parts[2].find(';'));
    constexpr std::string_view kInline = "inline:";
    if (keyParam.substr(0, kInline.size()) != kInline) return std::nullopt;
    keyParam.remove_prefix(kInline.size());

    const size_t bar = keyParam.find('|');
    const auto decoded = base64Decode(keyParam.substr(0, bar));
    if (!decoded) return std::nullopt;
    const size_t keyLength = srtpKeyLength(*suite);
    if (decoded->size() != keyLength + kSrtpMasterSaltLength) return std::nullopt;

    if (bar != std::string_view::npos) {
        for (std::string_view piece : split(keyParam.substr(bar + 1), '|')) {
            // "value:length" is an MKI, which this side cannot honour; a
            // lifetime is accepted and ignored.
            if (piece.find(':') != std::string_view::npos) return std::nullopt;
        }
    }
    crypto.keys.masterKey.assign(decoded->begin(), decoded->begin() + static_cast<std::ptrdiff_t>(keyLength));
    crypto.keys.masterSalt.assign(decoded->begin() + static_cast<std::ptrdiff_t>(keyLength), decoded->end());

    for (size_t i = 3; i < parts.size(); ++i) {
        if (!crypto.sessionParams.empty()) crypto.sessionParams += ' ';
        crypto.sessionParams.append(parts[i]);
    }
    return crypto;
}

bool sessionParamsSupported(const SdesCrypto& crypto) {
    for (std::string_view param : tokens(crypto.sessionParams)) {
        const std::string_view name = param.substr(0, param.find('='));
        // ABNF literals (RFC 4568 section 9.2) match in any case.
        if (!iequals(name, "WSH") && !iequals(name, "FEC_ORDER") && param.front() != '-') return false;
    }
    return true;
}

std::string formatCryptoAttribute(const SdesCrypto& crypto) {
    std::vector<uint8_t> keyAndSalt = crypto.keys.masterKey;
    keyAndSalt.insert(keyAndSalt.end(), crypto.keys.masterSalt.begin(), crypto.keys.masterSalt.end());
    std::string out = std::to_string(crypto.tag);
    out += ' ';
    out += srtpSuiteName(crypto.keys.suite);
    out += " inline:";
    out += base64Encode(keyAndSalt.data(), keyAndSalt.size());
    if (!crypto.sessionParams.empty()) {
        out += ' ';
        out += crypto.sessionParams;
    }
    return out;
}

}  // namespace qvsip
