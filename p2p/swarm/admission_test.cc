/*
 * Checks whom an AdmissionTable turns away and whom it displaces when a newcomer asks for a slot.
 * A helper brings a fresh table to a described state through its public calls; the main test then
 * admits one newcomer and compares the outcome, the victim and the counts with a row of
 * expectations. Silent set-ups and idle connections may lose their place, while set-ups that have
 * spoken and busy connections keep theirs. The order of filling matters, because age decides
 * between candidates. Two further tests follow how idle age restarts and how ended slots are
 * freed.
 */
#include "p2p/swarm/admission.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarnwick::p2p {
namespace {

using Kind = AdmissionTable::Displaced::Kind;

// What holds a slot before the newcomer arrives, oldest first.
enum class Slot { SilentSetup, TalkingSetup, IdleConnection, BusyConnection, IdleOutbound };

// One slot to create before the newcomer asks. Its position in the list sets its age and is also
// the index by which the expectations refer to it.
struct Held {
  Slot slot;
  const char* address;  // unused for IdleOutbound
};

// make_address throws on malformed text, so a mistyped address fails the test at once instead of
// quietly comparing unequal.
boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

// Each held slot's id in the table, by its index in `held`.
struct Filled {
  std::vector<std::uint64_t> ids;
};

// Replays the list in order, so earlier entries are older. The list has to fit the table's limits
// without displacing anything: a refused set-up fails the expectation and then makes std::get
// throw, and the id of a displaced entry would stay in the result.
Filled fill(AdmissionTable& table, const std::vector<Held>& held) {
  Filled out;
  // Connection ids are chosen here, while set-up ids come from the table. Set-ups do not advance
  // the counter: a set-up followed by two connections gives those two 100 and 101.
  std::uint64_t next_connection = 100;
  for (const Held& h : held) {
    switch (h.slot) {
      case Slot::SilentSetup:
      case Slot::TalkingSetup: {
        auto admitted = table.admit(ip(h.address));
        EXPECT_TRUE(std::holds_alternative<AdmissionTable::Admitted>(admitted)) << "filling " << h.address;
        const auto id = std::get<AdmissionTable::Admitted>(admitted).setup;
        // A set-up counts as silent until the table is told that it spoke, so the silent kind
        // needs no further call.
        if (h.slot == Slot::TalkingSetup) table.setup_spoke(id);
        out.ids.push_back(id);
        break;
      }
      case Slot::IdleConnection:
      case Slot::BusyConnection:
      case Slot::IdleOutbound: {
        const auto id = next_connection++;
        // An outbound entry is added without an address, which is why its displacement must later
        // report none.
        table.add_connection(id, h.slot == Slot::IdleOutbound ? std::nullopt : std::optional(ip(h.address)));
        // These calls run in list order, and that is what makes an earlier idle connection the
        // longest idle one.
        table.set_idle(id, h.slot != Slot::BusyConnection);
        out.ids.push_back(id);
        break;
      }
    }
  }
  return out;
}

// Small enough that a few entries reach any one limit. Set-ups count towards the connection limits
// too: one set-up and three connections already make a full table of 4, and two connections and
// one set-up put an address at its limit of 3.
constexpr AdmissionLimits SMALL{
    .max_connections = 4, .max_connections_per_ip = 3, .max_pending_setups = 3, .max_pending_setups_per_ip = 2};

// Each row fills its own table, admits one newcomer and checks either the exact refusal or the
// exact victim. Rows that differ in a single slot show which property decides, such as a silent
// set-up against one whose bytes have arrived.
TEST(AdmissionTable, NewcomerTakesThePlaceOfSilentSetUpsAndIdleConnectionsOnly) {
  // Negative, so that it cannot be mistaken for an index into held, where 0 is a valid victim.
  constexpr int NONE = -1;
  constexpr auto OUT_OF_DESCRIPTORS = AdmissionTable::Room::InPlaceOfOther;
  // The rows are initialised by position, so the order of these fields matters. The last three
  // have defaults, and a row that needs a later one has to spell out those before it.
  const struct {
    const char* why;
    std::vector<Held> held;
    const char* newcomer;
    // Empty means that the newcomer must be admitted; otherwise this is the precise reason
    // expected, as the per-address and the whole-table refusals differ.
    std::optional<Refusal> refused;
    // In the row with silent set-ups from .9, .1 and .1, both the table (3) and the newcomer's
    // address (2) are at their set-up limits. The expected victim is 1 and not the older 0, so the
    // address's own limit decides first.
    int displaced = NONE;        // index into held
    std::set<int> arrived = {};  // silent set-ups whose first bytes wait unseen
    AdmissionTable::Room room = AdmissionTable::Room::WithinLimits;
  } cases[] = {
      {"room", {{Slot::IdleConnection, "10.0.0.1"}}, "10.0.0.2", std::nullopt},
      // One device behind a NAT holding the address's set-ups with silent
      // sockets: its oldest gives way, another address's older one does not.
      {"address at its set-up limit, silent",
       {{Slot::SilentSetup, "10.0.0.9"}, {Slot::SilentSetup, "10.0.0.1"}, {Slot::SilentSetup, "10.0.0.1"}},
       "10.0.0.1",
       std::nullopt,
       1},
      {"address at its set-up limit, the older one talking",
       {{Slot::TalkingSetup, "10.0.0.1"}, {Slot::SilentSetup, "10.0.0.1"}},
       "10.0.0.1",
       std::nullopt,
       1},
      {"address at its set-up limit, all talking",
       {{Slot::TalkingSetup, "10.0.0.1"}, {Slot::TalkingSetup, "10.0.0.1"}},
       "10.0.0.1",
       Refusal::PendingSetupsPerIp},
      // The per-address limit on connections stays a limit.
      {"address at its connection limit",
       {{Slot::IdleConnection, "10.0.0.1"}, {Slot::IdleConnection, "10.0.0.1"}, {Slot::TalkingSetup, "10.0.0.1"}},
       "10.0.0.1",
       Refusal::ConnectionsPerIp},
      {"set-up table full",
       {{Slot::TalkingSetup, "10.0.0.1"}, {Slot::SilentSetup, "10.0.0.2"}, {Slot::SilentSetup, "10.0.0.3"}},
       "10.0.0.4",
       std::nullopt,
       1},
      // A busy node sees a peer's first bytes late: one that has spoken
      // keeps its place all the same.
      {"address at its set-up limit, the older one's bytes waiting unseen",
       {{Slot::SilentSetup, "10.0.0.1"}, {Slot::SilentSetup, "10.0.0.1"}},
       "10.0.0.1",
       std::nullopt,
       1,
       {0}},
      {"address at its set-up limit, every one's bytes waiting unseen",
       {{Slot::SilentSetup, "10.0.0.1"}, {Slot::SilentSetup, "10.0.0.1"}},
       "10.0.0.1",
       Refusal::PendingSetupsPerIp,
       NONE,
       {0, 1}},
      {"set-up table full, all talking",
       {{Slot::TalkingSetup, "10.0.0.1"}, {Slot::TalkingSetup, "10.0.0.2"}, {Slot::TalkingSetup, "10.0.0.3"}},
       "10.0.0.4",
       Refusal::TablesFull},
      // Many hosts' idle connections fill the table: the longest idle goes.
      {"connection table full of idle connections",
       {{Slot::IdleConnection, "10.0.0.1"},
        {Slot::IdleConnection, "10.0.0.2"},
        {Slot::IdleConnection, "10.0.0.3"},
        {Slot::IdleConnection, "10.0.0.4"}},
       "10.0.0.5",
       std::nullopt,
       0},
      {"connection table full, the oldest held by a reservation or circuit",
       {{Slot::BusyConnection, "10.0.0.1"},
        {Slot::IdleConnection, "10.0.0.2"},
        {Slot::IdleConnection, "10.0.0.3"},
        {Slot::BusyConnection, "10.0.0.4"}},
       "10.0.0.5",
       std::nullopt,
       1},
      // A set-up silent now may be a newcomer whose bytes are on their way.
      {"connection table full, an idle connection before a silent set-up",
       {{Slot::SilentSetup, "10.0.0.1"},
        {Slot::IdleConnection, "10.0.0.2"},
        {Slot::IdleConnection, "10.0.0.3"},
        {Slot::IdleConnection, "10.0.0.4"}},
       "10.0.0.5",
       std::nullopt,
       1},
      {"connection table full, nothing idle but a silent set-up",
       {{Slot::BusyConnection, "10.0.0.1"},
        {Slot::SilentSetup, "10.0.0.2"},
        {Slot::BusyConnection, "10.0.0.3"},
        {Slot::BusyConnection, "10.0.0.4"}},
       "10.0.0.5",
       std::nullopt,
       1},
      {"connection table full, nothing idle, the silent set-up's bytes waiting unseen",
       {{Slot::BusyConnection, "10.0.0.1"},
        {Slot::SilentSetup, "10.0.0.2"},
        {Slot::BusyConnection, "10.0.0.3"},
        {Slot::BusyConnection, "10.0.0.4"}},
       "10.0.0.5",
       Refusal::TablesFull,
       NONE,
       {1}},
      {"connection table full, an idle outbound connection",
       {{Slot::BusyConnection, "10.0.0.1"},
        {Slot::IdleOutbound, ""},
        {Slot::BusyConnection, "10.0.0.3"},
        {Slot::BusyConnection, "10.0.0.4"}},
       "10.0.0.5",
       std::nullopt,
       1},
      {"connection table full, nothing idle",
       {{Slot::BusyConnection, "10.0.0.1"},
        {Slot::BusyConnection, "10.0.0.2"},
        {Slot::BusyConnection, "10.0.0.3"},
        {Slot::TalkingSetup, "10.0.0.4"}},
       "10.0.0.5",
       Refusal::TablesFull},
      // Its own address's idle connection is the longest idle: taken too.
      {"connection table full, the newcomer's address idle longest",
       {{Slot::IdleConnection, "10.0.0.1"},
        {Slot::BusyConnection, "10.0.0.2"},
        {Slot::BusyConnection, "10.0.0.3"},
        {Slot::BusyConnection, "10.0.0.4"}},
       "10.0.0.1",
       std::nullopt,
       0},
      // Out of descriptors: something must close for the newcomer, however
      // much room the limits leave.
      {"out of descriptors, room left: the longest idle connection",
       {{Slot::BusyConnection, "10.0.0.1"}, {Slot::IdleConnection, "10.0.0.2"}},
       "10.0.0.5",
       std::nullopt,
       1,
       {},
       OUT_OF_DESCRIPTORS},
      {"out of descriptors, nothing idle: a silent set-up",
       {{Slot::BusyConnection, "10.0.0.1"}, {Slot::SilentSetup, "10.0.0.2"}},
       "10.0.0.5",
       std::nullopt,
       1,
       {},
       OUT_OF_DESCRIPTORS},
      {"out of descriptors, its address at its set-up limit: only its own silent one",
       {{Slot::IdleConnection, "10.0.0.9"}, {Slot::SilentSetup, "10.0.0.1"}, {Slot::SilentSetup, "10.0.0.1"}},
       "10.0.0.1",
       std::nullopt,
       1,
       {},
       OUT_OF_DESCRIPTORS},
      {"out of descriptors, nothing to displace",
       {{Slot::BusyConnection, "10.0.0.1"}, {Slot::TalkingSetup, "10.0.0.2"}},
       "10.0.0.5",
       Refusal::TablesFull,
       NONE,
       {},
       OUT_OF_DESCRIPTORS},
      {"out of descriptors, nothing held", {}, "10.0.0.5", Refusal::TablesFull, NONE, {}, OUT_OF_DESCRIPTORS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    AdmissionTable table(SMALL);
    const Filled filled = fill(table, c.held);
    // Taken after filling and before the newcomer asks, so that the later checks measure the
    // effect of that one admission.
    const std::size_t setups = table.setups(), connections = table.connections();
    const std::size_t newcomer_held = table.held_by(ip(c.newcomer));

    std::set<std::uint64_t> arrived;
    // The rows name set-ups by index because their ids are not known until the table has been
    // filled.
    for (const int i : c.arrived) arrived.insert(filled.ids[static_cast<std::size_t>(i)]);
    // The predicate lets the table ask about a set-up whose bytes have arrived although
    // setup_spoke() was not called for it. With two silent set-ups and arrived {0}, the first is
    // spared and the second gives way; with {0, 1} nothing can be displaced and the newcomer is
    // refused.
    auto outcome = table.admit(
        ip(c.newcomer), [&arrived](std::uint64_t id) { return arrived.contains(id); }, c.room);
    if (c.refused) {
      // ASSERT rather than EXPECT, because std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
      EXPECT_EQ(std::get<Refusal>(outcome), *c.refused);
      EXPECT_EQ(table.setups(), setups) << "a refused newcomer displaces nothing";
      EXPECT_EQ(table.connections(), connections);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<AdmissionTable::Admitted>(outcome));
    const auto& admitted = std::get<AdmissionTable::Admitted>(outcome);
    // The newcomer holds its set-up slot as soon as admit() returns, with no further call to
    // confirm it.
    EXPECT_TRUE(table.holds_setup(admitted.setup));
    if (c.displaced == NONE) {
      EXPECT_TRUE(admitted.displaced.empty());
      EXPECT_EQ(table.held_by(ip(c.newcomer)), newcomer_held + 1);
      continue;
    }
    ASSERT_EQ(admitted.displaced.size(), 1u);
    const auto& d = admitted.displaced.front();
    const Held& victim = c.held[static_cast<std::size_t>(c.displaced)];
    // A row's victim is either a silent set-up or an idle connection, inbound or outbound, so this
    // flag also picks the matching end call below.
    const bool setup = victim.slot == Slot::SilentSetup;
    EXPECT_EQ(d.kind, setup ? Kind::SilentSetup : Kind::IdleConnection);
    EXPECT_EQ(d.id, filled.ids[static_cast<std::size_t>(c.displaced)]);
    if (victim.slot == Slot::IdleOutbound) {
      EXPECT_FALSE(d.address);
    } else {
      EXPECT_EQ(d.address, ip(victim.address));
    }
    // The displaced slot is gone at once; the swarm's later word of its end changes nothing.
    EXPECT_EQ(table.setups() + table.connections(), setups + connections);
    // Counted after the exchange, since the victim may share the newcomer's address. In the row
    // where that address is idle longest, it holds one slot before and one after, and the late end
    // must not bring that down to zero.
    const std::size_t newcomer_now = table.held_by(ip(c.newcomer));
    if (setup) {
      EXPECT_FALSE(table.holds_setup(d.id));
      table.setup_ended(d.id);
    } else {
      table.connection_ended(d.id);
    }
    EXPECT_EQ(table.setups() + table.connections(), setups + connections);
    EXPECT_EQ(table.held_by(ip(c.newcomer)), newcomer_now);
  }
}

// Shows that a spell of being busy sends a connection to the back of the queue, by displacing
// connections one after another and recording the order.
TEST(AdmissionTable, LongestIdleCountsFromWhenItBecameIdle) {
  AdmissionTable table(AdmissionLimits{
      .max_connections = 3, .max_connections_per_ip = 3, .max_pending_setups = 3, .max_pending_setups_per_ip = 2});
  fill(table,
       {{Slot::IdleConnection, "10.0.0.1"}, {Slot::IdleConnection, "10.0.0.2"}, {Slot::IdleConnection, "10.0.0.3"}});
  // The first carried a circuit for a while: idle again, but only since now.
  table.set_idle(100, false);
  // The connection was filled first, as 100, but now counts as idle later than 101 and 102, so the
  // expected order is 101, 102, 100.
  table.set_idle(100, true);
  std::vector<std::uint64_t> order;
  // The table stays full at 3 throughout, so every round has to displace one. The newcomers share
  // an address and hold two connections by the third round, still below the limit of 3 per
  // address.
  for (int i = 0; i < 3; ++i) {
    auto outcome = table.admit(ip("10.0.0.9"));
    ASSERT_TRUE(std::holds_alternative<AdmissionTable::Admitted>(outcome));
    auto& admitted = std::get<AdmissionTable::Admitted>(outcome);
    ASSERT_EQ(admitted.displaced.size(), 1u);
    order.push_back(admitted.displaced.front().id);
    // The newcomer's set-up becomes a connection that holds a stream.
    table.setup_ended(admitted.setup);
    // set_idle() is not called for the new connection, so later rounds pass over it and take the
    // remaining old ones.
    table.add_connection(200 + static_cast<std::uint64_t>(i), ip("10.0.0.9"));
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{101, 102, 100}));
  // A different address asks here, so the refusal comes from the full table and not from the limit
  // per address.
  EXPECT_TRUE(std::holds_alternative<Refusal>(table.admit(ip("10.0.0.8")))) << "nothing idle is left";
}

// Ending a slot has to free it for its address as well as in the totals, and word that arrives
// after the end must not bring it back.
TEST(AdmissionTable, SlotsComeBackWhenTheyEnd) {
  AdmissionTable table(SMALL);
  // Both set-ups are talking, so at the limit of 2 the next one from this address is refused
  // instead of displacing one.
  const Filled filled = fill(table, {{Slot::TalkingSetup, "10.0.0.1"}, {Slot::TalkingSetup, "10.0.0.1"}});
  EXPECT_TRUE(std::holds_alternative<Refusal>(table.admit(ip("10.0.0.1"))));
  table.setup_ended(filled.ids[0]);
  EXPECT_EQ(table.held_by(ip("10.0.0.1")), 1u);
  // One ended and one remained, so this admission brings the address back to its limit of 2.
  EXPECT_TRUE(std::holds_alternative<AdmissionTable::Admitted>(table.admit(ip("10.0.0.1"))));
  table.add_connection(7, ip("10.0.0.2"));
  table.set_idle(7, true);
  table.connection_ended(7);
  table.set_idle(7, true);  // late word of a connection gone: ignored
  EXPECT_EQ(table.connections(), 0u);
  EXPECT_EQ(table.held_by(ip("10.0.0.2")), 0u);
}

}  // namespace
}  // namespace tarnwick::p2p
