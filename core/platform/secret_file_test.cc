/*
 * Exercises creating and reading secret files against a real file system, each test in a fresh
 * temporary directory. The tests tell outcomes apart by which alternative the returned variant
 * holds, and confirm them by reading the file back, so a wrong winner or an overwritten file shows
 * in the bytes.
 */
#include "core/platform/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::core {
namespace {

class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string; afterwards it
    // holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "secret-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // Copies the bytes into a plain vector for comparison, since the view ends with the SecureBytes.
  // A failed read records a test failure and yields an empty vector, so the caller carries on.
  std::vector<std::uint8_t> read(const std::string& p, std::size_t limit) {
    auto got = read_secret_file(p, limit);
    EXPECT_TRUE(std::holds_alternative<SecureBytes>(got));
    if (!std::holds_alternative<SecureBytes>(got)) return {};
    auto view = std::get<SecureBytes>(got).view();
    return {view.begin(), view.end()};
  }
  std::filesystem::path dir_;
};

TEST_F(SecretFile, CreatesOwnerOnlyAndNeverReplaces) {
  const std::vector<std::uint8_t> first{1, 2, 3}, second{9, 9};
  auto created = create_secret_file(path("key"), first);
  ASSERT_TRUE(std::holds_alternative<CreateOutcome>(created));
  EXPECT_EQ(std::get<CreateOutcome>(created), CreateOutcome::Created);
  struct stat st {};
  ASSERT_EQ(::stat(path("key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = create_secret_file(path("key"), second);
  ASSERT_TRUE(std::holds_alternative<CreateOutcome>(again));
  EXPECT_EQ(std::get<CreateOutcome>(again), CreateOutcome::AlreadyExists);
  // The limit of 16 is well above 3 bytes, so this is the whole file, and it still holds the first
  // caller's content.
  EXPECT_EQ(read(path("key"), 16), first);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(SecretFile, ConcurrentCreatorsAgreeOnOneFile) {
  std::vector<std::thread> threads;
  // Ints rather than bools: std::vector<bool> packs its elements into shared words, so threads
  // writing neighbouring slots would race.
  std::vector<int> wins(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes 64 copies of its own index, so the content names its writer and a
      // mixture would match nobody.
      const std::vector<std::uint8_t> mine(64, static_cast<std::uint8_t>(i));
      auto outcome = create_secret_file(path("key"), mine);
      wins[i] = std::holds_alternative<CreateOutcome>(outcome) &&
                std::get<CreateOutcome>(outcome) == CreateOutcome::Created;
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0, winner = -1;
  for (int i = 0; i < 8; ++i) {
    if (wins[i]) winners++, winner = i;
  }
  ASSERT_EQ(winners, 1);
  // Ties the reported winner to the stored bytes: if thread 3 won, the file must be 64 bytes of
  // value 3.
  EXPECT_EQ(read(path("key"), 64), std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(winner)));
}

TEST_F(SecretFile, ReadsAtMostOneBytePastTheLimit) {
  const std::vector<std::uint8_t> bytes(100, 7);
  ASSERT_TRUE(std::holds_alternative<CreateOutcome>(create_secret_file(path("key"), bytes)));
  EXPECT_EQ(read(path("key"), 100).size(), 100u);
  // Limit 10 on a 100-byte file gives 10 + 1 = 11 bytes; a size above the limit is how a caller
  // recognises a file that is too long.
  EXPECT_EQ(read(path("key"), 10).size(), 11u);
}

TEST_F(SecretFile, FailuresNameTheStepAndError) {
  auto missing = read_secret_file(path("absent"), 16);
  ASSERT_TRUE(std::holds_alternative<FileFailure>(missing));
  EXPECT_EQ(std::get<FileFailure>(missing).step, FileFailure::Step::Read);
  EXPECT_EQ(std::get<FileFailure>(missing).error, ENOENT);

  // The temporary file is made beside the target, so a missing parent directory already fails at
  // Step::Create. The errno is ENOENT in both cases, and only the step separates them.
  auto no_dir = create_secret_file(path("no-such-dir/key"), std::vector<std::uint8_t>{1});
  ASSERT_TRUE(std::holds_alternative<FileFailure>(no_dir));
  EXPECT_EQ(std::get<FileFailure>(no_dir).step, FileFailure::Step::Create);
  EXPECT_EQ(std::get<FileFailure>(no_dir).error, ENOENT);
}

}  // namespace
}  // namespace tarnwick::core
