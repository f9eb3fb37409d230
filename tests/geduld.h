#pragma once
// How long a test waits for something that has to come. Only a guard against
// a hang: a working run gets there long before, but a machine busy with other
// work can hold a process up for minutes.

#include <chrono>

namespace fennik::test {

inline constexpr std::chrono::seconds GEDULD{300};

}  // namespace fennik::test
