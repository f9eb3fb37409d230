/*
 * Closes the descriptor when its owner dies or takes another; a moved-from owner holds -1 and
 * closes nothing.
 */
#include "plattform/system/deskriptor.h"

#include <unistd.h>

namespace fennik::plattform::system {

Deskriptor& Deskriptor::operator=(Deskriptor&& a) noexcept {
  if (this != &a) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(a.fd_, -1);
  }
  return *this;
}

Deskriptor::~Deskriptor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace fennik::plattform::system
