/*
 * Exercises the at-rest envelope: the associated data that ties a record to its vault and kind,
 * the byte layout, round trips, stored bytes that are no envelope, and failures to open. One case
 * decrypts with libsodium directly, so that sealing and opening cannot share a layout mistake
 * unnoticed. Two cases watch memory instead of results: the thread's arena must be zero after an
 * open, and opening must not make memory system calls per payload.
 */
#include "relay/store/envelope.h"

#include "core/platform/locked_arena.h"
#include "core/platform/memory_test_util.h"
#include "core/platform/secure_bytes.h"
#include "relay/store/sqlite/store_test_util.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <csignal>

namespace tarnwick::relay {
namespace {

using testing::bytes;
using testing::uuid;

// One text covers a wrong key, a moved row and damaged bytes alike, so a change of wording in the
// cipher layer shows up here.
constexpr std::string_view AUTH_FAILED = "relay at-rest decrypt failed: incorrect master password or header tampered";

// Repeats one byte over the whole key, so two different fills are two different keys.
StorageKey key_of(std::uint8_t fill) {
  StorageKey key;
  key.fill(fill);
  return key;
}

TEST(Envelope, AadIsLabelVaultBytesColonKind) {
  const auto vault = uuid(0x42);
  const Bytes aad = build_storage_aad(vault, RecordKind::Ops);
  // The label takes 24 bytes, the vault id 16, the colon 1 and the word 3: 24 + 16 + 1 + 3 = 44.
  ASSERT_EQ(aad.size(), 44u);
  Bytes expected = bytes("tarnwick-relay-at-rest-1");
  expected.insert(expected.end(), vault.bytes.begin(), vault.bytes.end());
  expected.push_back(':');
  for (char c : std::string_view("ops")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(aad, expected);
}

TEST(Envelope, AadLengthFollowsKindWord) {
  // Label, vault id and colon are 41 bytes for every kind; the word makes the difference, so
  // checkpoints gives 41 + 11 = 52 and audits 41 + 6 = 47.
  const struct {
    RecordKind kind;
    std::size_t length;
  } cases[] = {
      {RecordKind::Ops, 44},       {RecordKind::Checkpoints, 52}, {RecordKind::Snapshots, 50},
      {RecordKind::Approvals, 50}, {RecordKind::Audits, 47},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(record_kind_word(c.kind));
    EXPECT_EQ(build_storage_aad(uuid(1), c.kind).size(), c.length);
  }
}

TEST(Envelope, LayoutIsMagicThenSealedPayload) {
  const auto key = key_of(7);
  const auto vault = uuid(3);
  const Bytes plaintext = bytes("hello payload");
  auto sealed = seal_envelope(key, vault, RecordKind::Snapshots, plaintext);
  ASSERT_TRUE(sealed) << diagnostic(sealed.error());
  // The envelope adds 4 bytes of magic, a 24-byte nonce and a 16-byte tag, so these 13 bytes
  // become 57.
  ASSERT_EQ(sealed->size(), plaintext.size() + 44);
  EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "TWR1");

  // Independently of our cipher wrapper: nonce at 4..28, ciphertext, tag last,
  // AAD as documented.
  const Bytes aad = build_storage_aad(vault, RecordKind::Snapshots);
  Bytes opened(plaintext.size());
  unsigned long long opened_len = 0;
  // The input starts after magic and nonce and includes the tag: 57 - 28 = 29 bytes, of which 13
  // are ciphertext and 16 the tag.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &opened_len, nullptr, sealed->data() + 28,
                                                       sealed->size() - 28, aad.data(), aad.size(), sealed->data() + 4,
                                                       key.data()),
            0);
  EXPECT_EQ(opened, plaintext);
}

TEST(Envelope, EmptyPlaintextIs44BytesAndOpensEmpty) {
  const auto key = key_of(9);
  auto sealed = seal_envelope(key, uuid(1), RecordKind::Audits, {});
  ASSERT_TRUE(sealed);
  // With no ciphertext, magic, nonce and tag remain, so this is also the smallest envelope that
  // can open.
  EXPECT_EQ(sealed->size(), 44u);
  auto opened = open_envelope(key, uuid(1), RecordKind::Audits, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Envelope, RoundTripsUnderSameVaultAndKind) {
  const auto key = key_of(1);
  const Bytes plaintext = testing::filled(65536, 0x5a);
  auto sealed = seal_envelope(key, uuid(8), RecordKind::Checkpoints, plaintext);
  ASSERT_TRUE(sealed);
  auto opened = open_envelope(key, uuid(8), RecordKind::Checkpoints, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
}

TEST(Envelope, OpensPayloadsOfEveryLengthAndLeavesTheThreadsArenaWiped) {
  // Up to the arena's size a payload is opened in it, above in a block of its own.
  const auto key = key_of(6);
  // Taken on the test's own thread, where the opens below run too, so this is the arena they use.
  const auto arena = core::this_thread_locked_arena().block();
  const auto before = core::SENSITIVE_REGIONS.snapshot();
  // The lengths include the arena's exact size and one byte more, the two sides of the switch to a
  // separate block.
  for (const std::size_t n : {std::size_t{1}, std::size_t{1024}, core::THREAD_ARENA_BYTES, core::THREAD_ARENA_BYTES + 1,
                              std::size_t{1} << 20}) {
    SCOPED_TRACE(n);
    // The fill lies between 1 and 251 and is never 0, so plaintext left in the arena cannot pass
    // for wiped memory; 1024 gives 20 + 1 = 21.
    const Bytes plaintext = testing::filled(n, static_cast<std::uint8_t>(n % 251 + 1));
    auto sealed = seal_envelope(key, uuid(8), RecordKind::Snapshots, plaintext);
    ASSERT_TRUE(sealed);
    auto opened = open_envelope(key, uuid(8), RecordKind::Snapshots, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);
    EXPECT_TRUE(std::ranges::all_of(arena, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(core::SENSITIVE_REGIONS.snapshot(), before) << "nothing stays registered";
  }
}

TEST(Envelope, OpeningPayloadsMakesNoMemorySystemCallPerPayload) {
  // The pull path opens every kept row: a lock, unlock or advice per payload
  // would queue the reading threads on the kernel's lock of the memory map.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator maps memory for new blocks while it quarantines freed ones";
#endif
  const auto key = key_of(3);
  std::vector<Bytes> sealed;
  for (int i = 0; i < 200; ++i) {
    auto one = seal_envelope(key, uuid(1), RecordKind::Ops, testing::filled(1024, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(one);
    sealed.push_back(std::move(*one));
  }
  // The thread's arena is made at its first use, before the filter. Each
  // copy out reuses the heap's chunk of the one before it.
  ASSERT_TRUE(open_envelope(key, uuid(1), RecordKind::Ops, sealed[0]));
  // The result comes back as an exit status, so a failed or wrong open is returned as 1 instead of
  // being asserted inside.
  const int status = core::testing::wait_status_without_memory_system_calls([&] {
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      const auto one = open_envelope(key, uuid(1), RecordKind::Ops, sealed[i]);
      if (!one || *one != testing::filled(1024, static_cast<std::uint8_t>(i))) return 1;
    }
    return 0;
  });
  // Comes before the assertions, since a system that cannot install the filter also exits
  // normally, with a code that would otherwise read as a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == core::testing::NO_FILTER_HERE) GTEST_SKIP() << "no seccomp here";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (SIGSYS: a forbidden call)";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The filter does catch what a SecureBytes costs per payload.
  const int locked = core::testing::wait_status_without_memory_system_calls(
      [&] { return core::SecureBytes::from_vec(testing::filled(64)).empty() ? 1 : 0; });
  // Without this control, a filter that forbids nothing would let the check above pass.
  ASSERT_TRUE(WIFSIGNALED(locked));
  EXPECT_EQ(WTERMSIG(locked), SIGSYS);
}

// Without the full 4-byte magic no decryption is tried, so these opens succeed whatever the key;
// `TWR` is one byte short and `TWR2` differs in the last one.
TEST(Envelope, NonEnvelopeBytesAreReturnedAsStored) {
  const struct {
    const char* why;
    Bytes stored;
  } cases[] = {
      {"empty", {}},
      {"one byte", bytes("T")},
      {"three bytes of the magic", bytes("TWR")},
      {"other magic", bytes("TWR2 and more bytes than an envelope needs, 0123456789012345678901234567890")},
      {"plain text", bytes("legacy plaintext payload")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto opened = open_envelope(key_of(2), uuid(1), RecordKind::Ops, c.stored);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, c.stored);
  }
}

TEST(Envelope, FailuresToOpenAllCarryTheAuthenticationText) {
  const auto key = key_of(4);
  auto sealed = seal_envelope(key, uuid(1), RecordKind::Ops, bytes("secret"));
  ASSERT_TRUE(sealed);
  Bytes flipped = *sealed;
  // The tag ends the envelope, so this flips one bit of it and leaves nonce and ciphertext as
  // sealed.
  flipped.back() ^= 1;
  Bytes short_envelope = bytes("TWR1");
  // Nonce and tag need 24 + 16 = 40 bytes after the magic; 39 makes 43 in all, one short of the
  // smallest envelope.
  short_envelope.resize(4 + 39, 0);

  // The first four rows each change one thing against the good envelope, so a failing row names
  // the input that is no longer authenticated. The last two carry the magic but lack room for
  // nonce and tag, and must fail instead of being returned as stored.
  const struct {
    const char* why;
    StorageKey key;
    http::Uuid vault;
    RecordKind kind;
    Bytes stored;
  } cases[] = {
      {"moved to another vault", key, uuid(2), RecordKind::Ops, *sealed},
      {"moved to another table", key, uuid(1), RecordKind::Audits, *sealed},
      {"other storage key", key_of(5), uuid(1), RecordKind::Ops, *sealed},
      {"altered tag", key, uuid(1), RecordKind::Ops, flipped},
      {"magic followed by 39 bytes", key, uuid(1), RecordKind::Ops, short_envelope},
      {"magic alone", key, uuid(1), RecordKind::Ops, bytes("TWR1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto opened = open_envelope(c.key, c.vault, c.kind, c.stored);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, RelayErrorKind::Internal);
    EXPECT_EQ(opened.error().text, AUTH_FAILED);
  }
}

}  // namespace
}  // namespace tarnwick::relay
