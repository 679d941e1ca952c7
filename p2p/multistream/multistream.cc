/*
 * Frames multistream messages, reassembles them from reads of any size and runs the two
 * negotiation state machines on top. Both on_bytes loops pull one message at a time from their
 * reader until it needs more bytes or the state leaves Negotiating. Every other state is final:
 * later calls return it without looking at the input. The listener queues its replies in output_
 * for the caller to send, while the initiator has nothing to send after start().
 */
#include "p2p/multistream/multistream.h"

#include <algorithm>

#include "p2p/wire/varint.h"

namespace tarnwick::p2p {

Bytes encode_multistream_message(std::string_view text) {
  Bytes out;
  // The length includes the newline, so "na" goes out as 03 6e 61 0a.
  append_uvarint(out, text.size() + 1);
  append(out, text);
  out.push_back('\n');
  return out;
}

// buffer_ keeps the prefix and the partial body between calls, and the prefix is decoded again
// from it each time. NeedMore means that input has been used up.
MultistreamReader::Status MultistreamReader::next(ByteView& input) {
  // Take bytes one prefix at a time so nothing past this message is consumed.
  while (true) {
    const VarintPrefix p = peek_uvarint(buffer_);
    if (p.status == VarintStatus::Invalid) return Status::Malformed;
    if (p.status == VarintStatus::Ok) {
      // Judged from the prefix alone, before any of the body is buffered. Ruling out 0 also
      // guarantees a last byte to compare with the newline below.
      if (p.value == 0 || p.value > MAX_MULTISTREAM_MESSAGE_BYTES) return Status::Malformed;
      const std::size_t total = p.length + static_cast<std::size_t>(p.value);
      // Cannot wrap: the prefix is gathered bytewise and later copies stop at total, so buffer_
      // never exceeds it.
      const std::size_t n = std::min(total - buffer_.size(), input.size());
      buffer_.insert(buffer_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
      input = input.subspan(n);
      if (buffer_.size() < total) return Status::NeedMore;
      if (buffer_.back() != '\n') return Status::Malformed;
      text_.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(p.length), buffer_.end() - 1);
      buffer_.clear();
      return Status::Message;
    }
    if (input.empty()) return Status::NeedMore;
    buffer_.push_back(input.front());
    input = input.subspan(1);
  }
}

NegotiationState MultistreamListener::on_bytes(ByteView input) {
  while (state_ == NegotiationState::Negotiating) {
    const auto status = reader_.next(input);
    if (status == MultistreamReader::Status::NeedMore) break;
    if (status == MultistreamReader::Status::Malformed) {
      state_ = NegotiationState::Failed;
      break;
    }
    const std::string& text = reader_.text();
    if (!header_seen_) {
      if (text != MULTISTREAM_HEADER) {
        state_ = NegotiationState::Failed;
        break;
      }
      header_seen_ = true;
      append(output_, encode_multistream_message(MULTISTREAM_HEADER));
      continue;
    }
    if (std::find(protocols_.begin(), protocols_.end(), text) != protocols_.end()) {
      selected_ = text;
      append(output_, encode_multistream_message(text));
      // The reader has already advanced input past the proposal, so what remains belongs to the
      // selected protocol.
      append(leftover_, input);
      state_ = NegotiationState::Selected;
      break;
    }
    // Unknown protocols and "ls" alike get "na"; the initiator may try again.
    if (++proposals_ > MAX_MULTISTREAM_PROPOSALS) {
      state_ = NegotiationState::Failed;
      break;
    }
    append(output_, encode_multistream_message(MULTISTREAM_NA));
  }
  return state_;
}

// Does not wait for the listener's header, which saves a round trip; on_bytes checks that header
// when it arrives.
Bytes MultistreamInitiator::start() const {
  Bytes out = encode_multistream_message(MULTISTREAM_HEADER);
  append(out, encode_multistream_message(protocol_));
  return out;
}

NegotiationState MultistreamInitiator::on_bytes(ByteView input) {
  while (state_ == NegotiationState::Negotiating) {
    const auto status = reader_.next(input);
    if (status == MultistreamReader::Status::NeedMore) break;
    if (status == MultistreamReader::Status::Malformed) {
      state_ = NegotiationState::Failed;
      break;
    }
    const std::string& text = reader_.text();
    if (!header_seen_) {
      header_seen_ = text == MULTISTREAM_HEADER;
      if (!header_seen_) state_ = NegotiationState::Failed;
      // After a wrong header this returns to the loop condition, which sees Failed and ends.
      continue;
    }
    if (text == protocol_) {
      append(leftover_, input);
      state_ = NegotiationState::Selected;
    } else if (text == MULTISTREAM_NA) {
      state_ = NegotiationState::Refused;
    } else {
      state_ = NegotiationState::Failed;
    }
  }
  return state_;
}

}  // namespace tarnwick::p2p
