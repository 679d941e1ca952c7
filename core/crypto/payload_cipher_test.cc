/*
 * Checks the payload cipher against a published test vector, against libsodium called directly,
 * and against damaged or mismatched input. The KAT_ constants hold one fixed input with its
 * expected output, and kat_sealed joins nonce, ciphertext and tag into the stored layout, which
 * tests open as it stands or alter first. Tests that call encrypt get a random nonce, so they
 * compare lengths, round trips and nonces instead of fixed bytes. The decrypt_with tests also read
 * the calling thread's arena afterwards, to see that no plaintext stayed there.
 */
#include "core/crypto/payload_cipher.h"

#include "core/platform/memory_test_util.h"

#include <gtest/gtest.h>
#include <sodium/crypto_aead_xchacha20poly1305.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits per byte, so "5051" gives 0x50, 0x51. An odd last digit is dropped without an
// error, so literals need an even number of digits.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Spans have no operator==, so the tests copy into a vector to compare. The copy also owns its
// bytes, which matters where the source is about to be wiped.
Bytes to_vec(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Gives N consecutive byte values from `first`: counting_from<32>(0x80) is 0x80 to 0x9f. The cast
// makes values past 0xff wrap to 0.
template <std::size_t N>
std::array<std::uint8_t, N> counting_from(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// AEAD_XChaCha20_Poly1305 known answer, draft-irtf-cfrg-xchacha-03, A.3.1.
const Key32 KAT_KEY = counting_from<32>(0x80);
const std::array<std::uint8_t, 24> KAT_NONCE = counting_from<24>(0x40);
const Bytes KAT_AAD = from_hex("50515253c0c1c2c3c4c5c6c7");
const Bytes KAT_PLAINTEXT = bytes_of(
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.");
const Bytes KAT_CIPHERTEXT = from_hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
                                      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
                                      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
                                      "21f9664c97637da9768812f615c68b13b52e");
const Bytes KAT_TAG = from_hex("c0875924c1c7987947deafd8780acf49");

// Sizes add up to 24 + 114 + 16 = 154 bytes: the nonce at 0 to 23, the ciphertext at 24 to 137,
// the tag at 138 to 153. Tests that index into the result rely on these offsets.
Bytes kat_sealed() {
  Bytes out(KAT_NONCE.begin(), KAT_NONCE.end());
  out.insert(out.end(), KAT_CIPHERTEXT.begin(), KAT_CIPHERTEXT.end());
  out.insert(out.end(), KAT_TAG.begin(), KAT_TAG.end());
  return out;
}

// Spelled out here instead of being built with to_string, so that a change of the wording makes
// these tests fail.
const std::string AUTH_FAILED = "incorrect master password or header tampered";

TEST(PayloadCipher, SealMatchesTheDraftKnownAnswer) {
  ASSERT_EQ(KAT_PLAINTEXT.size(), 114u);
  const auto sealed = detail::seal_with_nonce(KAT_KEY, KAT_NONCE, KAT_PLAINTEXT, KAT_AAD);
  ASSERT_TRUE(sealed.has_value()) << to_string(sealed.error());
  EXPECT_EQ(*sealed, kat_sealed());
}

TEST(PayloadCipher, OpensTheDraftKnownAnswer) {
  const auto opened = decrypt(KAT_KEY, kat_sealed(), KAT_AAD);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  EXPECT_EQ(to_vec(opened->view()), KAT_PLAINTEXT);
  EXPECT_NE(opened->guard(), nullptr) << "plaintext must live in a protected buffer";
}

TEST(PayloadCipher, RoundTripsAndAddsFortyBytes) {
  const Key32 key = counting_from<32>(1);
  // The sizes sit on and around the 16-byte Poly1305 block and the 64-byte ChaCha20 block, where
  // padding and partial-block handling change.
  for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 70000u}) {
    SCOPED_TRACE(n);
    Bytes plaintext(n);
    // Multiplying by 7 and keeping the low byte repeats only every 256 positions, so neighbouring
    // 64-byte blocks differ and a misplaced block would show.
    for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    const auto sealed = encrypt(key, plaintext, bytes_of("vault/ops"));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), n + 40);
    const auto opened = decrypt(key, *sealed, bytes_of("vault/ops"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_vec(opened->view()), plaintext);
  }
}

TEST(PayloadCipher, EmptyPlaintextSealsToFortyBytesAndOpensEmpty) {
  const Key32 key = counting_from<32>(9);
  const auto sealed = encrypt(key, {}, {});
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), 40u);
  const auto opened = decrypt(key, *sealed, {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  // With no plaintext there is nothing to protect, so an empty result has a null guard; code that
  // uses guard() must allow for that.
  EXPECT_EQ(opened->guard(), nullptr);
}

TEST(PayloadCipher, RefusesPayloadsShorterThanNoncePlusTag) {
  const Key32 key = counting_from<32>(9);
  auto sealed = encrypt(key, {}, {});
  ASSERT_TRUE(sealed.has_value());
  for (const std::size_t n : {39u, 16u, 1u, 0u}) {
    SCOPED_TRACE(n);
    const auto opened = decrypt(key, std::span(*sealed).first(n), {});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(to_string(opened.error()), AUTH_FAILED);
  }
}

TEST(PayloadCipher, EverySingleBitFlipIsRefused) {
  const auto good = kat_sealed();
  // Nonce, ciphertext and tag: every bit of each.
  for (std::size_t byte = 0; byte < good.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      // Starting from a fresh copy keeps each try to exactly one wrong bit. The 154 bytes give
      // 1232 tries, and the first one accepted ends the test.
      auto bad = good;
      bad[byte] ^= static_cast<std::uint8_t>(1u << bit);
      const auto opened = decrypt(KAT_KEY, bad, KAT_AAD);
      ASSERT_FALSE(opened.has_value()) << "byte " << byte << " bit " << bit;
      ASSERT_EQ(opened.error(), VaultError::authentication_failed());
    }
  }
}

TEST(PayloadCipher, WrongKeyOrAadIsRefused) {
  Key32 other_key = KAT_KEY;
  other_key[31] ^= 1;
  Bytes longer_aad = KAT_AAD;
  // The 12-byte AAD with a zero appended pads to the same 16-byte Poly1305 block as the original.
  // Only the authenticated AAD length tells the two apart, so this case proves that the length
  // counts.
  longer_aad.push_back(0);
  const struct {
    const char* why;
    Key32 key;
    Bytes aad;
  } cases[] = {
      {"other key", other_key, KAT_AAD},
      {"all-zero key", Key32{}, KAT_AAD},
      {"other aad of the same length", KAT_KEY, from_hex("50515253c0c1c2c3c4c5c6c8")},
      {"aad one byte longer", KAT_KEY, longer_aad},
      {"aad one byte shorter", KAT_KEY, Bytes(KAT_AAD.begin(), KAT_AAD.end() - 1)},
      {"empty aad", KAT_KEY, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto opened = decrypt(c.key, kat_sealed(), c.aad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(to_string(opened.error()), AUTH_FAILED);
  }
}

TEST(PayloadCipher, TwoSealsOfTheSameInputDifferAndBothOpen) {
  const Key32 key = counting_from<32>(3);
  const auto a = encrypt(key, KAT_PLAINTEXT, KAT_AAD);
  const auto b = encrypt(key, KAT_PLAINTEXT, KAT_AAD);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  // Comparing just the first 24 bytes pins the difference on the nonce; the check on the whole
  // payload would not say which part differs.
  EXPECT_FALSE(std::equal(a->begin(), a->begin() + 24, b->begin())) << "nonces must differ";
  for (const auto* sealed : {&*a, &*b}) {
    const auto opened = decrypt(key, *sealed, KAT_AAD);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_vec(opened->view()), KAT_PLAINTEXT);
  }
}

TEST(PayloadCipher, NoncesNeverRepeatAcrossRefillsAndThreads) {
  // Nonces are drawn from per-thread blocks of random bytes: enough seals on
  // several threads to cross many blocks, and no nonce twice.
  constexpr int THREADS = 3;
  constexpr int SEALS = 1000;
  const Key32 key = counting_from<32>(5);
  std::vector<std::vector<std::string>> nonces(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Each thread appends only to its own element of `nonces`, which is sized beforehand, so no
    // lock is needed. `t` is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < SEALS; ++i) {
        const auto sealed = encrypt(key, {}, KAT_AAD);
        // A failed seal adds nothing here and shows up after the join, as a list shorter than
        // SEALS.
        if (sealed) nonces[t].emplace_back(sealed->begin(), sealed->begin() + NONCE_BYTES);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : nonces) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(SEALS));
    distinct.insert(list.begin(), list.end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(THREADS * SEALS));
  // One all-zero nonce would still count as distinct and pass the check above, so it is looked for
  // separately.
  EXPECT_FALSE(distinct.contains(std::string(NONCE_BYTES, '\0'))) << "a wiped slot was handed out";
}

TEST(PayloadCipher, SealOpensWithPlainLibsodium) {
  // Another conforming opener: nonce is the first 24 bytes, tag the last 16.
  const Key32 key = counting_from<32>(0x20);
  const auto sealed = encrypt(key, KAT_PLAINTEXT, KAT_AAD);
  ASSERT_TRUE(sealed.has_value());
  Bytes opened(KAT_PLAINTEXT.size());
  // Calling libsodium directly catches a layout mistake that encrypt and decrypt might share. The
  // ciphertext starts at 24 and the tag at 154 - 16 = 138, right after its 114 bytes.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt_detached(opened.data(), nullptr, sealed->data() + 24,
                                                                KAT_PLAINTEXT.size(),
                                                                sealed->data() + sealed->size() - 16, KAT_AAD.data(),
                                                                KAT_AAD.size(), sealed->data(), key.data()),
            0);
  EXPECT_EQ(opened, KAT_PLAINTEXT);
}

TEST(PayloadCipher, PlaintextBeyondTheAeadLimitIsAnEncryptionFailure) {
  // The limit is tested through the length check alone, so no buffer of that size is needed. A
  // length equal to the limit is still accepted; one more is refused.
  const auto max = crypto_aead_xchacha20poly1305_ietf_messagebytes_max();
  EXPECT_FALSE(detail::check_plaintext_length(0).has_value());
  EXPECT_FALSE(detail::check_plaintext_length(max).has_value());
  const auto error = detail::check_plaintext_length(max + 1);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), VaultErrorKind::EncryptionFailed);
  EXPECT_EQ(to_string(*error), "encryption failed: xchacha20: message too long");
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

TEST(PayloadCipher, DecryptWithHandsOverThePlaintextInLockedMemoryAndWipesIt) {
  const Key32 key = counting_from<32>(3);
  // This is the arena of the thread running the test. decrypt_with is called on the same thread,
  // so the view can be compared with its buffer and inspected after each call.
  const auto arena = this_thread_locked_arena().block();
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, THREAD_ARENA_BYTES,
                              THREAD_ARENA_BYTES + 1, std::size_t{300000}}) {
    SCOPED_TRACE(n);
    Bytes plaintext(n);
    // The + 1 makes the first byte 1 and not 0, so even the one-byte case cannot be mistaken for
    // wiped memory.
    for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const auto sealed = encrypt(key, plaintext, bytes_of("aad"));
    ASSERT_TRUE(sealed.has_value());
    const auto opened = decrypt_with(key, *sealed, bytes_of("aad"), [&](std::span<const std::uint8_t> bytes) {
      if (n != 0) {
        EXPECT_TRUE(testing::address_registered(reinterpret_cast<std::uintptr_t>(bytes.data())))
            << "the plaintext is in a registered block of its own";
        // Checks both directions: up to THREAD_ARENA_BYTES the pointer must be the arena's start,
        // and one byte more must land elsewhere.
        EXPECT_EQ(bytes.data() == arena.data(), n <= THREAD_ARENA_BYTES) << "the thread's arena when it fits";
      }
      return to_vec(bytes);
    });
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
    EXPECT_TRUE(all_zero(arena));
  }
}

TEST(PayloadCipher, DecryptWithRefusesAsDecryptDoesAndNeverShowsThePlaintext) {
  auto flipped = kat_sealed();
  // Index 30 lies past the 24 nonce bytes, so this alters the seventh ciphertext byte.
  flipped[30] ^= 1;
  const struct {
    const char* why;
    Bytes sealed;
    Bytes aad;
  } cases[] = {
      {"shorter than nonce and tag", Bytes(39), KAT_AAD},
      {"a flipped ciphertext bit", flipped, KAT_AAD},
      {"another AAD", kat_sealed(), bytes_of("other")},
  };
  // The 39-byte case must stop at decrypt_with's size check, because 39 - 40 would wrap to a huge
  // size_t. The other two get as far as open_into, which must fail before the callback runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    bool used = false;
    const auto opened = decrypt_with(KAT_KEY, c.sealed, c.aad, [&](std::span<const std::uint8_t>) {
      used = true;
      // The value is unused, but decrypt_with rejects a callback that returns void at compile
      // time.
      return 0;
    });
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(to_string(opened.error()), AUTH_FAILED);
    EXPECT_FALSE(used);
    EXPECT_TRUE(all_zero(this_thread_locked_arena().block()));
  }
}

}  // namespace
}  // namespace tarnwick::core
