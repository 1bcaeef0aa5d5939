#pragma once

// Finding and naming Windows audio endpoints; included only by the WASAPI
// device's Windows files.

#include <windows.h>
#include <mmdeviceapi.h>

#include <string>
#include <vector>

namespace qvsoftphone::detail {

// Releases a COM interface and forgets it.
template <typename T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// UTF-8 of a wide text; empty for a null text.
std::string toUtf8(const wchar_t* text);

// The endpoint's friendly name in UTF-8; empty when it has none.
std::string endpointFriendlyName(IMMDevice* endpoint);

// The default communications endpoint of the flow when name is empty; else
// the first active endpoint of the flow whose id or friendly name equals
// name, or whose friendly name contains it. Null when none (there is no
// fall-back to the default). The caller releases the result.
IMMDevice* findEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow, const std::string& name);

// The lines of listAudioDevices.
std::vector<std::string> listAudioEndpoints();

} // namespace qvsoftphone::detail
