// A machine described by its cards: each card checked against the others and put in its socket.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "sim/machine/machine_description.h"

namespace sim {

namespace {

// Turns a list of card descriptions into one machine configuration. default_card gives each card
// ports, IRQ, node and window of its own, and place_cards checks every card by itself and against
// the earlier ones. The adapters, cards and devices are written only after all checks have passed,
// and then each card's socket and host entries are filled in. The first conflict ends the work
// with std::invalid_argument, which names the description's key.
[[noreturn]] void bad(const std::string& what, const std::string& why) { throw std::invalid_argument(what + ": " + why); }

struct Span {
  const char* name;  // in words
  const char* key;   // below the card's entry
  std::uint32_t start, length;
  // The last port or byte, inclusive: start 0x320 and length 8 give 0x327. With start 0 and length
  // 0 it wraps to 0xFFFFFFFF, so overlaps looks at both lengths first.
  std::uint32_t last() const { return start + length - 1; }
  bool overlaps(const Span& o) const { return length && o.length && start <= o.last() && o.start <= last(); }
};

Span command_ports(const CardDescription& c) {
  return {"command block", "adapter.command_block", c.adapter.command_block.start, c.adapter.command_block.length};
}
Span control_ports(const CardDescription& c) {
  return {"control block", "adapter.control_block", c.adapter.control_block.start, c.adapter.control_block.length};
}
std::optional<Span> window_span(const CardDescription& c) {
  if (!c.card_window) return std::nullopt;
  return Span{"window", "card_window", *c.card_window, kCardWindowBytes};
}

void check_ports(const CardDescription& c) {
  for (const Span& s : {command_ports(c), control_ports(c)}) {
    const std::string where = c.where + "." + s.key;
    if (s.length == 0) bad(where, "a card's ports need a length above 0");
    // Added in 64 bits, as a start near 2^32 would wrap in 32 and pass. A block of 8 at 0xFFF8
    // sums to 0x10000 and is accepted: its last port is 0xFFFF.
    if (std::uint64_t{s.start} + s.length > 0x10000) bad(where, fmt::format("ports {:#x}-{:#x} lie beyond the I/O space", s.start, s.last()));
  }
  if (command_ports(c).overlaps(control_ports(c)))
    bad(c.where + "." + control_ports(c).key, "overlaps the same card's command block");
}

// Card c against an earlier card o (number j).
void check_pair(const CardDescription& c, const CardDescription& o, std::size_t j) {
  for (const Span& mine : {command_ports(c), control_ports(c)}) {
    for (const Span& theirs : {command_ports(o), control_ports(o)}) {
      if (!mine.overlaps(theirs)) continue;
      bad(c.where + "." + mine.key, fmt::format("ports {:#x}-{:#x} overlap card {}'s {} {:#x}-{:#x}", mine.start,
                                                   mine.last(), j, theirs.name, theirs.start, theirs.last()));
    }
  }
  // Level 0 is exempt, so several cards may have it.
  if (c.adapter.interrupt_level && c.adapter.interrupt_level == o.adapter.interrupt_level)
    bad(c.where + ".adapter.interrupt_level",
        fmt::format("IRQ {} is card {}'s already: each card needs an interrupt line of its own", c.adapter.interrupt_level, j));
  if (c.adapter.device_node == o.adapter.device_node)
    bad(c.where + ".adapter.device_node", fmt::format("{:#010x} is card {}'s already", c.adapter.device_node, j));
  const auto mine = window_span(c), theirs = window_span(o);
  if (mine && theirs && mine->overlaps(*theirs))
    bad(c.where + "." + mine->key, fmt::format("{:#x}-{:#x} overlaps card {}'s window {:#x}-{:#x}", mine->start,
                                              mine->last(), j, theirs->start, theirs->last()));
  if (c.socket && o.socket && *c.socket == *o.socket && c.controller == o.controller)
    bad(c.where + ".socket", fmt::format("socket {} of controller {} holds card {} already", *c.socket, c.controller, j));
}

// The card's socket maps its two port ranges through I/O windows 0 and 1 (their wait-state bits
// as the controller's description gives them).
void wire_socket(ExcaSocketConfig& s, const CardDescription& c) {
  // The order fixes the window numbers. The casts below lose nothing, as check_ports has refused
  // ports above 0xFFFF.
  const Span ranges[2] = {command_ports(c), control_ports(c)};
  for (unsigned w = 0; w < 2; ++w) {
    s.io[w].enabled = true;
    s.io[w].start = static_cast<std::uint16_t>(ranges[w].start);
    s.io[w].end = static_cast<std::uint16_t>(ranges[w].last());
  }
}

// What the host knows of the card's window: the configuration manager's allocation for the
// adapter's device node and a Socket Services window in the card's socket, unless the
// description gives them itself.
void describe_window(HostConfig& host, const CardDescription& c) {
  if (!c.card_window) return;
  bool node_known = false;
  for (const DevNodeConfig& n : host.devnodes) node_known = node_known || n.devnode == c.adapter.device_node;
  if (!node_known) {
    DevNodeConfig node;
    node.devnode = c.adapter.device_node;
    node.memory.push_back({*c.card_window, kCardWindowBytes});
    host.devnodes.push_back(node);
  }
  auto& adapters = host.socket_services.adapters;
  // A window at this base under any adapter wins, and its own speed stays in force instead of the
  // card's window_speed.
  for (const SocketAdapterConfig& a : adapters)
    for (const SocketWindowConfig& w : a.windows)
      if (w.base == *c.card_window) return;
  if (adapters.empty()) adapters.emplace_back();
  SocketWindowConfig w;
  w.socket = static_cast<std::uint8_t>(c.socket.value_or(0));
  w.base = *c.card_window;
  w.speed = c.window_speed;
  adapters.front().windows.push_back(w);
}

}  // namespace

CardDescription default_card(std::size_t i) {
  CardDescription c;
  const auto n = static_cast<std::uint32_t>(i);
  c.adapter.command_block.start = 0x320 + 0x20 * n;
  c.adapter.control_block.start = 0x32E + 0x20 * n;
  // The guard keeps the unsigned subtraction from wrapping: card 0 gets IRQ 11, card 10 gets IRQ
  // 1, and cards from 11 on get 0.
  c.adapter.interrupt_level = n < 11 ? 11 - n : 0;
  c.adapter.device_node = 0x00C0DE01 + n;
  c.card_window = kDefaultCardWindowBase + kCardWindowBytes * n;
  if (i < 2) c.socket = static_cast<unsigned>(i);
  return c;
}

void place_cards(const std::vector<CardDescription>& cards, bool controllers_given, MachineDescription& d) {
  MachineConfig& m = d.machine;
  const bool any_socket = std::any_of(cards.begin(), cards.end(), [](const CardDescription& c) { return c.socket.has_value(); });
  // default_card puts the first two cards in sockets, so a plain list of cards needs a controller
  // to hold them. A description that gives its own controllers, even an empty list, gets none
  // added, and the check below refuses a socket on a missing one.
  if (!controllers_given && any_socket) m.controllers = {PcicConfig{}};
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const CardDescription& c = cards[i];
    check_ports(c);
    // Comparing with earlier cards alone takes each pair once, and the message blames the later
    // card.
    for (std::size_t j = 0; j < i; ++j) check_pair(c, cards[j], j);
    if (c.socket && c.controller >= m.controllers.size())
      bad(c.where + ".controller", fmt::format("no controller {}: the machine has {}", c.controller, m.controllers.size()));
  }
  m.adapters.clear();
  m.more_cards.clear();
  d.more_devices.clear();
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const CardDescription& c = cards[i];
    m.adapters.push_back(c.adapter);
    // Card 0 lives in the machine's own fields and the rest in the lists, so more_cards[i - 1] and
    // more_devices[i - 1] belong to adapters[i].
    if (i == 0) {
      m.card = c.card;
      m.card_window = c.card_window;
      d.device = c.device;
    } else {
      m.more_cards.push_back(CardSlotConfig{c.card, c.card_window});
      d.more_devices.push_back(c.device);
    }
    if (c.socket) wire_socket(m.controllers[c.controller].socket[*c.socket], c);
    describe_window(m.host, c);
  }
}

}  // namespace sim
