#include "core/platform/spare_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace tarnwick::core {
namespace {

// Lowers the soft open-file limit and takes every descriptor number below
// it but `free` of them.
class FileLimit {
 public:
  explicit FileLimit(std::size_t free) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}) + 64;
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (int i = 0; i < 4096; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
    for (std::size_t i = 0; i < free && !fillers_.empty(); ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~FileLimit() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST(SpareDescriptor, GivesItsPlaceAtTheLimitAndTakesItBack) {
  FileLimit limit(1);
  SpareDescriptor spare;
  ASSERT_TRUE(spare.held());
  EXPECT_LT(::open("/dev/null", O_RDONLY), 0) << "the spare took the last descriptor";
  EXPECT_EQ(errno, EMFILE);

  spare.release();
  EXPECT_FALSE(spare.held());
  const int taken = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(taken, 0) << "its place is free for someone else";
  EXPECT_FALSE(spare.restore()) << "still at the limit";
  ::close(taken);
  EXPECT_TRUE(spare.restore());
  EXPECT_TRUE(spare.restore()) << "held already: nothing more is opened";
  EXPECT_LT(::open("/dev/null", O_RDONLY), 0);
}

TEST(SpareDescriptor, NotHeldWhenStartedAtTheLimit) {
  FileLimit limit(0);
  SpareDescriptor spare;
  EXPECT_FALSE(spare.held());
  spare.release();  // nothing to close
  EXPECT_FALSE(spare.restore());
}

TEST(SpareDescriptor, OutOfDescriptorsIsEmfileOrEnfileOnly) {
  using boost::system::error_code;
  using boost::system::system_category;
  EXPECT_TRUE(out_of_descriptors(error_code(EMFILE, system_category())));
  EXPECT_TRUE(out_of_descriptors(error_code(ENFILE, system_category())));
  EXPECT_FALSE(out_of_descriptors(error_code(ENOBUFS, system_category())));
  EXPECT_FALSE(out_of_descriptors(error_code(ENOMEM, system_category())));
  EXPECT_FALSE(out_of_descriptors(error_code()));
}

}  // namespace
}  // namespace tarnwick::core
