// multistream-select 1.0: agreeing on the protocol of a connection or stream.
//
// Every message is uvarint(length) || text || "\n", where length counts the
// newline. Both sides first exchange the header "/multistream/1.0.0"; the
// initiator then proposes a protocol, and the listener echoes it (accepted) or
// answers "na" (refused, propose another). Bytes after the accepted echo belong
// to the negotiated protocol and are handed over as leftover.
//
// Both machines are sans-I/O: feed them received bytes, send what they give
// back. They never buffer more than one message of MAX_MESSAGE_BYTES and give
// up after MAX_PROPOSALS refused proposals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

inline constexpr std::string_view MULTISTREAM_HEADER = "/multistream/1.0.0";
inline constexpr std::string_view MULTISTREAM_NA = "na";
// Longest message text accepted, newline included (js-libp2p's limit).
inline constexpr std::size_t MAX_MULTISTREAM_MESSAGE_BYTES = 1024;
inline constexpr std::size_t MAX_MULTISTREAM_PROPOSALS = 32;

Bytes encode_multistream_message(std::string_view text);

// Splits a byte stream into multistream messages.
class MultistreamReader {
 public:
  enum class Status { NeedMore, Message, Malformed };
  // Consumes bytes from input; on Message, text() is the message without its newline.
  Status next(ByteView& input);
  const std::string& text() const { return text_; }
  bool has_partial() const { return !buffer_.empty(); }

 private:
  Bytes buffer_;
  std::string text_;
};

enum class NegotiationState { Negotiating, Selected, Refused, Failed };

// The side that accepts a connection or an inbound stream.
class MultistreamListener {
 public:
  explicit MultistreamListener(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

  NegotiationState on_bytes(ByteView input);
  NegotiationState state() const { return state_; }
  // Bytes to send to the initiator (header, echo, "na").
  Bytes take_output() { return std::move(output_); }
  // The accepted protocol, once Selected.
  const std::string& selected() const { return selected_; }
  // Bytes received after the accepted proposal, once Selected.
  Bytes take_leftover() { return std::move(leftover_); }

 private:
  std::vector<std::string> protocols_;
  MultistreamReader reader_;
  NegotiationState state_ = NegotiationState::Negotiating;
  bool header_seen_ = false;
  std::size_t proposals_ = 0;
  std::string selected_;
  Bytes output_;
  Bytes leftover_;
};

// The side that opened the connection or stream and proposes one protocol.
class MultistreamInitiator {
 public:
  explicit MultistreamInitiator(std::string protocol) : protocol_(std::move(protocol)) {}

  // Header and proposal, sent together.
  Bytes start() const;
  // Selected when the listener echoed the proposal, Refused on "na".
  NegotiationState on_bytes(ByteView input);
  NegotiationState state() const { return state_; }
  Bytes take_leftover() { return std::move(leftover_); }

 private:
  std::string protocol_;
  MultistreamReader reader_;
  NegotiationState state_ = NegotiationState::Negotiating;
  bool header_seen_ = false;
  Bytes leftover_;
};

}  // namespace tarnwick::p2p
