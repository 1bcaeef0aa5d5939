#include "ua/UserAgentConfig.h"

namespace qvsip {

// The defaults are the member initialisers; defined here so the record's
// constructor is made once, not in every user.
UserAgentConfig::UserAgentConfig() = default;

}  // namespace qvsip
