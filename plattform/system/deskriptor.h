#pragma once

#include <utility>

namespace fennik::plattform::system {

// An owned file descriptor, closed with its owner.
class Deskriptor {
 public:
  Deskriptor() = default;
  explicit Deskriptor(int fd) : fd_(fd) {}
  Deskriptor(Deskriptor&& a) noexcept : fd_(std::exchange(a.fd_, -1)) {}
  // Closes what it held at once.
  Deskriptor& operator=(Deskriptor&& a) noexcept;
  Deskriptor(const Deskriptor&) = delete;
  Deskriptor& operator=(const Deskriptor&) = delete;
  ~Deskriptor();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who then closes it.
  int abgeben() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace fennik::plattform::system
