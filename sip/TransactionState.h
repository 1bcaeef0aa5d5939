#pragma once

#include <cstdint>

namespace qvsip {

// Shared by client (Calling..Completed) and server (Trying..Confirmed)
// transactions. Terminated is never stored: an ended transaction is erased.
enum class TransactionState : std::int32_t {
    Calling = 0,
    Trying = 1,
    Proceeding = 2,
    Completed = 3,
    Confirmed = 4,
    Terminated = 5,
};

} // namespace qvsip
