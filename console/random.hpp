// The quiz's random numbers: a 32-bit linear congruential generator seeded with the bits of a
// single-precision number, so that a run is fully determined by the clock reading it starts with.
#pragma once

#include <bit>
#include <cstdint>

namespace lumeks {

inline constexpr std::uint32_t RANDOM_MULTIPLIER = 134775813;

class RandomGenerator {
 public:
  void seed(double x) { state_ = std::bit_cast<std::uint32_t>(static_cast<float>(x)); }
  // At least 0, below 1.
  double next_unit() {
    state_ = state_ * RANDOM_MULTIPLIER + 1;
    return static_cast<double>(state_ >> 1) / 2147483648.0;
  }
  std::uint32_t state() const { return state_; }
  void set_state(std::uint32_t state) { state_ = state; }

 private:
  std::uint32_t state_ = 0;
};

}  // namespace lumeks
