// One descriptor held back from the open-file limit, so that a listener
// that finds the limit reached (EMFILE, ENFILE) can still take the
// connection waiting on it and make room for it or answer it, instead of
// failing accepts until something else happens to close:
//   release(); accept; evict an idle connection or refuse the newcomer;
//   restore() (false while the limit is still reached: try again later).
// The descriptor is /dev/null, read-only, close-on-exec.
//
// Not thread-safe: one listener's loop uses it. Bounded: one descriptor.
#pragma once

#include <boost/system/error_code.hpp>

namespace tarnwick::core {

class SpareDescriptor {
 public:
  // Held unless the limit is reached already (then restore() later).
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  bool held() const { return fd_ >= 0; }
  // Closes the spare (nothing when not held).
  void release();
  // Opens it again unless held; whether it is held now.
  bool restore();

 private:
  int fd_ = -1;
};

// Whether an accept (or open) failed because the process (EMFILE) or the
// system (ENFILE) has no descriptor left.
bool out_of_descriptors(const boost::system::error_code& ec);

}  // namespace tarnwick::core
