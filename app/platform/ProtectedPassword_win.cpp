#include "app/platform/ProtectedPassword.h"

#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>

#include <string_view>
#include <vector>

namespace velphone {

namespace {

void wipe(void* data, std::size_t size) {
    SecureZeroMemory(data, size);
}

} // namespace

std::string dpapiProtect(const std::string& text) {
    DATA_BLOB input{static_cast<DWORD>(text.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
    DATA_BLOB blob{};
    if (!CryptProtectData(&input, L"Velmora Phone", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &blob)) {
        return {};
    }
    std::string encoded;
    DWORD length = 0;
    constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (CryptBinaryToStringA(blob.pbData, blob.cbData, kFlags, nullptr, &length) && length > 0) {
        encoded.resize(length);
        if (CryptBinaryToStringA(blob.pbData, blob.cbData, kFlags, encoded.data(), &length)) {
            encoded.resize(length);
        } else {
            encoded.clear();
        }
    }
    wipe(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    // A failed encoding is a failed protection: the caller must not fall back
    // to the text itself.
    if (encoded.empty()) return {};
    return kProtectedPrefix + encoded;
}

std::string dpapiUnprotect(const std::string& stored) {
    const std::string_view prefix = kProtectedPrefix;
    if (stored.size() < prefix.size() || !stored.starts_with(prefix)) return stored;
    const char* base64 = stored.data() + prefix.size();
    const DWORD base64Length = static_cast<DWORD>(stored.size() - prefix.size());
    DWORD size = 0;
    if (base64Length == 0 ||
        !CryptStringToBinaryA(base64, base64Length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) ||
        size == 0) {
        return {};
    }
    std::vector<BYTE> bytes(size, 0);
    if (!CryptStringToBinaryA(base64, base64Length, CRYPT_STRING_BASE64, bytes.data(), &size, nullptr, nullptr)) {
        return {};
    }
    DATA_BLOB input{size, bytes.data()};
    DATA_BLOB output{};
    if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        return {};
    }
    std::string text(reinterpret_cast<const char*>(output.pbData), output.cbData);
    wipe(output.pbData, output.cbData);
    LocalFree(output.pbData);
    return text;
}

} // namespace velphone
