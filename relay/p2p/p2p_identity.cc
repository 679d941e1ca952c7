/*
 * Supplies the relay's Ed25519 key from a file, making the file on first use.
 * load_or_create_p2p_identity generates a key only when nothing exists at the path; otherwise
 * read_identity checks the file and decodes it. Either way the caller gets the key or a text ready
 * for the log.
 */
#include "relay/p2p/p2p_identity.h"

#include "core/platform/secret_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <variant>

namespace tarnwick::relay {
namespace {

using core::os_error_text;

boost::system::result<StoredIdentity, std::string> read_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("read p2p identity '{}': {}", path, os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fmt::format("p2p identity '{}' is not a regular file", path);
  // The mask keeps the group and other bits: 0640 leaves 040 and is refused, while 0600 and 0400
  // leave 0 and pass.
  if ((st.st_mode & 077) != 0) {
    return fmt::format("p2p identity '{}' is accessible to group or others (mode {:04o}): make it 0600", path,
                       st.st_mode & 07777);
  }
  auto read = core::read_secret_file(path, p2p::ED25519_PRIVATE_KEY_PROTO_BYTES);
  if (auto* failure = std::get_if<core::FileFailure>(&read)) {
    return fmt::format("read p2p identity '{}': {}", path, os_error_text(failure->error));
  }
  auto key = p2p::decode_ed25519_private_key_exact(std::get<core::SecureBytes>(read).view());
  if (!key) {
    return fmt::format(
        "malformed p2p identity in '{}': expected the 68-byte libp2p protobuf form of an Ed25519 private key", path);
  }
  return StoredIdentity{std::move(*key), false};
}

}  // namespace

boost::system::result<StoredIdentity, std::string> load_or_create_p2p_identity(const std::string& path) {
  struct stat st {};
  // Only ENOENT leads to a new key. Any other failure, such as a directory that may not be
  // searched, goes to read_identity, whose own stat reports it, so an unreachable key is not taken
  // for a missing one.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return read_identity(path);

  auto fresh = p2p::Ed25519KeyPair::generate();
  auto created = core::create_secret_file(path, fresh.private_key_proto().view());
  if (auto* failure = std::get_if<core::FileFailure>(&created)) {
    const char* verb = failure->step == core::FileFailure::Step::Create ? "create" : "write";
    return fmt::format("{} p2p identity '{}': {}", verb, path, os_error_text(failure->error));
  }
  if (std::get<core::CreateOutcome>(created) == core::CreateOutcome::AlreadyExists) {
    return read_identity(path);  // another relay made it first: use its key
  }
  return StoredIdentity{std::move(fresh), true};
}

}  // namespace tarnwick::relay
