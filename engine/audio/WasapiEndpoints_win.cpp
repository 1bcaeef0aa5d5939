#include "engine/audio/WasapiEndpoints_win.h"

#include "engine/audio/WasapiAudioDevice.h"

#include <objbase.h>
#include <propidl.h>
#include <propsys.h>

namespace qvsoftphone::detail {

namespace {

// PKEY_Device_FriendlyName, spelt out so that no GUID library is needed.
const PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                   14};

std::string endpointId(IMMDevice* endpoint) {
    LPWSTR id = nullptr;
    if (FAILED(endpoint->GetId(&id))) return {};
    std::string text = toUtf8(id);
    CoTaskMemFree(id);
    return text;
}

// Shows visit each active endpoint of the flow in the enumerator's order,
// until it returns false.
template <typename Visit>
void forEachActiveEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow, Visit visit) {
    IMMDeviceCollection* collection = nullptr;
    if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &collection))) return;
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) count = 0;
    for (UINT i = 0; i < count; ++i) {
        IMMDevice* endpoint = nullptr;
        if (FAILED(collection->Item(i, &endpoint)) || !endpoint) continue;
        const bool more = visit(endpoint);
        release(endpoint);
        if (!more) break;
    }
    release(collection);
}

} // namespace

std::string toUtf8(const wchar_t* text) {
    if (!text || !*text) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string endpointFriendlyName(IMMDevice* endpoint) {
    if (!endpoint) return {};
    IPropertyStore* store = nullptr;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &store)) || !store) return {};
    PROPVARIANT value;
    PropVariantInit(&value);
    std::string name;
    if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR) name = toUtf8(value.pwszVal);
    PropVariantClear(&value);
    release(store);
    return name;
}

IMMDevice* findEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow, const std::string& name) {
    if (name.empty()) {
        IMMDevice* endpoint = nullptr;
        if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, eCommunications, &endpoint))) return nullptr;
        return endpoint;
    }
    IMMDevice* chosen = nullptr;
    forEachActiveEndpoint(enumerator, flow, [&](IMMDevice* endpoint) {
        const std::string friendly = endpointFriendlyName(endpoint);
        if (endpointId(endpoint) == name || friendly == name || friendly.find(name) != std::string::npos) {
            chosen = endpoint;
            chosen->AddRef();
            return false;
        }
        return true;
    });
    return chosen;
}

std::vector<std::string> listAudioEndpoints() {
    std::vector<std::string> lines;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMMDeviceEnumerator* enumerator = nullptr;
    if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                   reinterpret_cast<void**>(&enumerator)))) {
        for (const EDataFlow flow : {eCapture, eRender}) {
            std::string defaultName;
            if (IMMDevice* fallback = findEndpoint(enumerator, flow, {})) {
                defaultName = endpointFriendlyName(fallback);
                fallback->Release();
            }
            forEachActiveEndpoint(enumerator, flow, [&](IMMDevice* endpoint) {
                const std::string friendly = endpointFriendlyName(endpoint);
                std::string line = (flow == eCapture ? "capture: " : "playout: ") + friendly;
                if (!defaultName.empty() && friendly == defaultName) line += "  [default communications]";
                lines.push_back(line);
                return true;
            });
        }
        release(enumerator);
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return lines;
}

} // namespace qvsoftphone::detail

namespace qvsoftphone {

std::vector<std::string> listAudioDevices() {
    return detail::listAudioEndpoints();
}

} // namespace qvsoftphone
