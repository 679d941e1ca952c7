/*
 * Runs the spare against a process that has a chosen number of descriptors left, so each open
 * shows who holds the last place. The error classifier is checked apart, on constructed codes.
 */
#include "core/platform/spare_descriptor.h"

#include "core/platform/descriptors_taken.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tarnwick::core {
namespace {

TEST(SpareDescriptor, GivesItsPlaceAtTheLimitAndTakesItBack) {
  // One place is left, and the spare takes it on construction.
  DescriptorsTaken limit(1);
  SpareDescriptor spare;
  ASSERT_TRUE(spare.held());
  EXPECT_LT(::open("/dev/null", O_RDONLY), 0) << "the spare took the last descriptor";
  EXPECT_EQ(errno, EMFILE);

  spare.release();
  EXPECT_FALSE(spare.held());
  const int taken = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(taken, 0) << "its place is free for someone else";
  // The place is now held by taken, so reopening fails and leaves the spare not held; closing
  // taken lets the next call succeed.
  EXPECT_FALSE(spare.restore()) << "still at the limit";
  ::close(taken);
  EXPECT_TRUE(spare.restore());
  EXPECT_TRUE(spare.restore()) << "held already: nothing more is opened";
  EXPECT_LT(::open("/dev/null", O_RDONLY), 0);
}

TEST(SpareDescriptor, NotHeldWhenStartedAtTheLimit) {
  DescriptorsTaken limit(0);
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
  // A default error_code means success.
  EXPECT_FALSE(out_of_descriptors(error_code()));
}

}  // namespace
}  // namespace tarnwick::core
