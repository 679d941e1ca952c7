// A Yamux session without I/O: feed it the bytes received from the peer, send
// the bytes it produces, and drive its streams through the calls below.
//
// Streams: the client (the side that dialed) uses odd ids from 1, the server
// even ids from 2. A stream opens with SYN, is acknowledged with ACK, half
// closes with FIN in each direction and ends at once with RST. Each direction
// of each stream has its own flow-control window, 256 KiB to start; only Data
// payload consumes it, and WindowUpdate frames give it back.
//
// Bounds: a stream's receive buffer never exceeds the window granted (the peer
// sending more is a protocol error), at most max_streams streams live at once,
// and at most max_pending_inbound inbound streams wait to be accepted; streams
// beyond either limit are refused with RST. Header bytes are the only input
// ever buffered outside a stream. Malformed frames end the session with
// GoAway(protocol error); a stream-level fault resets that stream only.
//
// With a shared BufferBudget, the bytes buffered in this session's streams
// are charged to it, so their sum over all sessions never exceeds its limit.
// While less than one initial window of it is left, new streams are refused
// (inbound with RST, open_stream() gives nullopt); while a grant of window
// would not fit, a stream whose reader has left bytes unread gets no more
// window until it catches up (a reader that has caught up always does, so no
// stream stalls for good); and data that arrives when the budget cannot hold
// it resets its stream. Each of these is reported to the budget.
//
// Output (frames to send) accumulates until take_output(); the caller is
// expected to stop feeding input while a large amount is waiting to be sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/yamux/buffer_budget.h"
#include "p2p/yamux/frame.h"

namespace tarnwick::p2p {

enum class YamuxRole { Client, Server };

struct YamuxConfig {
  std::uint32_t initial_window = 256 * 1024;
  std::size_t max_streams = 128;
  std::size_t max_pending_inbound = 32;
  std::size_t max_data_frame = 16 * 1024;  // payload per Data frame we send
};

struct YamuxEvent {
  enum class Kind {
    InboundStream,  // a new stream waits in accept()
    Readable,       // data or end of stream arrived
    Writable,       // the send window grew
    Acknowledged,   // our outbound stream was accepted
    Reset,          // the stream was reset (by the peer or by a fault)
  };
  Kind kind;
  std::uint32_t stream_id;
};

struct YamuxStreamState {
  std::size_t readable = 0;       // bytes buffered for read()
  bool remote_closed = false;     // the peer sent FIN (after the buffered bytes)
  bool local_closed = false;      // we sent FIN
  bool reset = false;             // RST in either direction
  bool acknowledged = false;      // outbound: the peer sent ACK
  std::uint64_t send_window = 0;  // bytes write() may still send
};

class YamuxSession {
 public:
  // budget: shared with the other sessions it bounds; null for no limit.
  explicit YamuxSession(YamuxRole role, YamuxConfig config = {}, std::shared_ptr<BufferBudget> budget = nullptr);

  // Processes received bytes. False once the session has failed (a protocol
  // error, answered with GoAway) or the peer sent GoAway.
  bool on_bytes(ByteView input);
  Bytes take_output() { return std::move(output_); }
  std::size_t output_size() const { return output_.size(); }
  std::vector<YamuxEvent> take_events() { return std::move(events_); }

  bool failed() const { return failed_; }
  bool peer_went_away() const { return remote_go_away_; }
  bool closed() const { return failed_ || remote_go_away_ || local_go_away_; }

  // Opens an outbound stream (SYN); nullopt when closed or at the stream limit.
  std::optional<std::uint32_t> open_stream();
  // The oldest waiting inbound stream; nullopt if none. Its ACK rides on the
  // first frame we send on it (data, window update or FIN), as a separate
  // small frame would sit behind Nagle's algorithm until the peer's delayed
  // ACK while the peer waits for our answer. Every protocol here answers an
  // inbound stream's first message, so the ACK is never late.
  std::optional<std::uint32_t> accept();

  // Queues up to data.size() bytes within the send window; returns how many.
  std::size_t write(std::uint32_t id, ByteView data);
  // Moves up to max buffered bytes into out, granting window back as needed.
  std::size_t read(std::uint32_t id, Bytes& out, std::size_t max);
  void close_write(std::uint32_t id);  // FIN
  void reset(std::uint32_t id);        // RST
  // The caller is done with the stream: resets it unless both sides closed, then forgets it.
  void release(std::uint32_t id);
  std::optional<YamuxStreamState> stream_state(std::uint32_t id) const;
  std::size_t stream_count() const { return streams_.size(); }
  // Bytes received and not yet read, over all streams.
  std::size_t buffered_bytes() const { return lease_.held(); }

  // Sends a Ping (SYN), which the peer answers at once. Sent with data, it
  // makes the peer acknowledge that data now rather than after its delayed
  // ACK; the answer itself needs nothing. Does nothing once closed.
  void ping();

  // Sends GoAway(code); no new streams are opened or accepted afterwards.
  void go_away(YamuxGoAwayCode code = YamuxGoAwayCode::Normal);

 private:
  struct Stream {
    bool inbound = false;
    bool acknowledged = false;
    bool ack_owed = false;  // inbound, accepted, no frame sent on it yet
    bool local_fin = false;
    bool remote_fin = false;
    bool reset = false;
    std::uint64_t send_window = 0;
    std::uint32_t recv_window = 0;  // credit the peer still has
    Bytes buffer;                   // received, not yet read (from offset)
    std::size_t offset = 0;
    std::size_t buffered() const { return buffer.size() - offset; }
  };

  void handle_header(const YamuxHeader& h);
  void handle_stream_frame(const YamuxHeader& h);
  void finish_data_frame();
  void apply_closing_flags(std::uint32_t id, Stream& s, std::uint16_t flags);
  Stream* find(std::uint32_t id);
  const Stream* find(std::uint32_t id) const;
  void send_frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  void protocol_error();
  void reset_stream(std::uint32_t id, Stream& s);
  std::uint16_t owed_ack(Stream& s);
  void maybe_grant_window(std::uint32_t id, Stream& s);
  bool peer_stream_id(std::uint32_t id) const;
  void drop_buffer(Stream& s);
  bool room_for_stream() const;

  YamuxRole role_;
  YamuxConfig config_;
  std::map<std::uint32_t, Stream> streams_;
  // At most max_pending_inbound ids; a vector, as an empty deque already
  // holds over half a kilobyte on every connection.
  std::vector<std::uint32_t> pending_inbound_;
  std::uint32_t next_outbound_id_;
  std::uint32_t next_ping_ = 0;  // opaque value of our next Ping
  Bytes header_buf_;
  // The Data frame whose payload is being received.
  struct DataInProgress {
    std::uint32_t stream_id;
    std::uint16_t flags;
    std::uint32_t remaining;
    bool deliver;  // false: discard (unknown or refused stream)
  };
  std::optional<DataInProgress> data_;
  Bytes output_;
  std::vector<YamuxEvent> events_;
  BufferLease lease_;
  bool failed_ = false;
  bool remote_go_away_ = false;
  bool local_go_away_ = false;
};

}  // namespace tarnwick::p2p
