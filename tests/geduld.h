#pragma once
// How long a test waits for something that has to come. Only a guard against
// a hang: a working run gets there long before, but a machine busy with other
// work can hold a process up for minutes.

#include <chrono>
#include <functional>
#include <thread>

namespace fennik::test {

inline constexpr std::chrono::seconds GEDULD{300};

// Waits until `bedingung` holds, at most `frist`; the result says whether it did.
inline bool warten_bis(const std::function<bool()>& bedingung, std::chrono::milliseconds frist = GEDULD) {
  const auto ende = std::chrono::steady_clock::now() + frist;
  while (!bedingung()) {
    if (std::chrono::steady_clock::now() > ende) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace fennik::test
