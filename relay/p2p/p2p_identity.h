// The relay node's stored identity (--p2p-identity): one Ed25519 private key
// in libp2p's protobuf PrivateKey form (68 bytes: 08 01 12 40, the 32-byte
// seed, the 32-byte public key), the form other libp2p implementations
// write, so that a key made by any of them can be used.
//
// A missing file is created with a fresh key, mode 0600, through
// core::create_secret_file (written and synced beside it, linked into place,
// directory synced): relays starting at once on one path end up with one
// key. A present file is read, never rewritten.
//
// An existing file is refused when group or others have any access to it:
// a key others could read may already be copied, and a relay that silently
// keeps such an identity would let that copy impersonate it; the operator
// fixes the mode (chmod 600) and restarts. Refusals (the text, after
// "failed to start libp2p relay: " in the log):
//   "read p2p identity '{path}': {os error}"
//   "p2p identity '{path}' is not a regular file"
//   "p2p identity '{path}' is accessible to group or others (mode {octal}): make it 0600"
//   "malformed p2p identity in '{path}': expected the 68-byte libp2p protobuf form of an Ed25519 private key"
//   "create p2p identity '{path}': {os error}"
//   "write p2p identity '{path}': {os error}"
#pragma once

#include "p2p/identity/keys.h"

#include <boost/system/result.hpp>

#include <string>

namespace tarnwick::relay {

struct StoredIdentity {
  p2p::Ed25519KeyPair key;
  bool created;  // true: the file was made now
};

boost::system::result<StoredIdentity, std::string> load_or_create_p2p_identity(const std::string& path);

}  // namespace tarnwick::relay
