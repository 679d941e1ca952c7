// The PROXY protocol v2 decoder (proxy/proxy_header.h), as a trusted
// proxy's first bytes reach it.
//
// Input: one byte, the size of each read (1..256), then the bytes the peer
// sends.
//
// What must hold: reading as the socket shell does (at most what NeedMore
// asks for, in reads of that size) ends as decoding the whole input at once
// does, never having taken a byte past a complete header; NeedMore asks for
// more than it has and never more than MAX_HEADER_BYTES; Absent is decided
// within the signature; a complete header is decided by its own bytes alone,
// whatever follows; a refusal says why; the client of a complete header
// written again decodes to the same endpoints.
#include "fuzz/fuzz_check.h"
#include "proxy/proxy_header.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using namespace tarnwick::proxy;
using Status = DecodedProxyHeader::Status;

namespace {

bool same(const DecodedProxyHeader& a, const DecodedProxyHeader& b) {
  if (a.status != b.status || a.needed != b.needed || a.length != b.length || a.fault != b.fault) return false;
  if (a.addresses.has_value() != b.addresses.has_value()) return false;
  return !a.addresses ||
         (a.addresses->source == b.addresses->source && a.addresses->destination == b.addresses->destination);
}

void check_alone(std::span<const std::uint8_t> input, const DecodedProxyHeader& d) {
  switch (d.status) {
    case Status::NeedMore:
      FUZZ_CHECK(d.needed > input.size());
      FUZZ_CHECK(d.needed <= MAX_HEADER_BYTES);
      break;
    case Status::Absent: {
      const std::size_t seen = std::min(input.size(), V2_SIGNATURE.size());
      FUZZ_CHECK(!std::equal(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(seen), V2_SIGNATURE.begin()));
      break;
    }
    case Status::Invalid:
      FUZZ_CHECK(!d.fault.empty());
      FUZZ_CHECK(input.size() >= FIXED_BYTES);
      break;
    case Status::Complete:
      FUZZ_CHECK(d.length >= FIXED_BYTES && d.length <= input.size() && d.length <= MAX_HEADER_BYTES);
      FUZZ_CHECK(same(decode_proxy_header(input.first(d.length)), d));
      if (d.addresses && d.addresses->source.address().is_v4() == d.addresses->destination.address().is_v4()) {
        const auto again = decode_proxy_header(encode_proxy_header(d.addresses));
        FUZZ_CHECK(again.status == Status::Complete && again.addresses);
        FUZZ_CHECK(again.addresses->source == d.addresses->source);
        FUZZ_CHECK(again.addresses->destination == d.addresses->destination);
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> sent(data + 1, size - 1);

  const DecodedProxyHeader whole = decode_proxy_header(sent);
  check_alone(sent, whole);

  // As the socket shell reads.
  std::vector<std::uint8_t> taken;
  DecodedProxyHeader d = decode_proxy_header(taken);
  while (d.status == Status::NeedMore && taken.size() < sent.size()) {
    const std::size_t want = std::min({step, d.needed - taken.size(), sent.size() - taken.size()});
    taken.insert(taken.end(), sent.begin() + static_cast<std::ptrdiff_t>(taken.size()),
                 sent.begin() + static_cast<std::ptrdiff_t>(taken.size() + want));
    d = decode_proxy_header(taken);
    check_alone(taken, d);
  }
  if (d.status == Status::Complete) FUZZ_CHECK(d.length == taken.size());
  if (whole.status == Status::Complete || whole.status == Status::Invalid) {
    FUZZ_CHECK(same(d, whole));
  } else if (whole.status == Status::Absent) {
    FUZZ_CHECK(d.status == Status::Absent);
    FUZZ_CHECK(taken.size() <= FIXED_BYTES);
  } else {
    FUZZ_CHECK(d.status == Status::NeedMore && taken.size() == sent.size());
  }
  return 0;
}
