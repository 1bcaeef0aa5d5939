#pragma once

namespace qvsip {

// The keypad's tones: each key is one row and one column frequency.
inline constexpr double kDtmfRowHz[4] = {697.0, 770.0, 852.0, 941.0};
inline constexpr double kDtmfColumnHz[4] = {1209.0, 1336.0, 1477.0, 1633.0};
inline constexpr char kDtmfKeys[] = "123A456B789C*0#D";

}  // namespace qvsip
