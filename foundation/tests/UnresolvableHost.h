#pragma once

namespace qvsip::test {

// A host name that no lookup answers and that never reaches a DNS server: a
// label may not begin with a hyphen, so the system's resolver refuses it
// before asking anyone. Tests use it where a name must fail to resolve
// without a question leaving the machine for the servers of resolv.conf.
inline constexpr const char* kUnresolvableHost = "-nowhere.invalid";

}  // namespace qvsip::test
