#pragma once
// Tests run as root, and root lists any folder whatever its mode.  While one
// of these lives, the calling thread (and every thread it starts) has root's
// overrides of file permissions dropped from its effective set, so a folder
// of mode 000 cannot be listed; they come back at its end.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fennik::test {

class OhneRechte {
 public:
  OhneRechte() {
    kopf_.version = _LINUX_CAPABILITY_VERSION_3;
    kopf_.pid = 0;
    ::syscall(SYS_capget, &kopf_, alt_);
    __user_cap_data_struct neu[2] = {alt_[0], alt_[1]};
    neu[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &kopf_, neu);
  }
  ~OhneRechte() { ::syscall(SYS_capset, &kopf_, alt_); }
  OhneRechte(const OhneRechte&) = delete;
  OhneRechte& operator=(const OhneRechte&) = delete;

 private:
  __user_cap_header_struct kopf_{};
  __user_cap_data_struct alt_[2]{};
};

}  // namespace fennik::test
