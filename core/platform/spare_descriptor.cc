/*
 * Holds one open descriptor that can be given up and taken again, with -1 in fd_ meaning not held.
 */
#include "core/platform/spare_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::core {

SpareDescriptor::SpareDescriptor() { restore(); }

SpareDescriptor::~SpareDescriptor() { release(); }

void SpareDescriptor::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Without this the destructor would close the number again, perhaps after another open had
  // received it.
  fd_ = -1;
}

bool SpareDescriptor::restore() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace tarnwick::core
