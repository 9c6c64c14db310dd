// The transfer patterns and the buffer layout of generated snapshots.
//
// Layout: every tile sends from buffers in [0x4000, 0x7c000) and receives
// into buffers in [0x80000, 0xfc000), each region filled by a bump pointer
// that wraps to its start when full. Sends and receives therefore touch
// different memory elements except where the hazard pattern reuses a buffer
// on purpose, and every address stays within what a send or receive
// instruction can encode. A region is far larger than the largest payload, so
// a wrap only makes an occasional overlap with an old buffer: a legal hazard.
//
// Two fabric limits are kept out of every snapshot so that all of them
// schedule: no transfer lists its own source among its destinations, and
// the paired pattern uses word counts that are multiples of four, so a
// paired transfer always moves an even number of 64-bit items.
#include "generator.hpp"

#include <algorithm>
#include <bit>

#include "json_writer.hpp"

namespace corvane_gen {

namespace {

constexpr std::uint32_t kSendStart = 0x4000;
constexpr std::uint32_t kSendEnd = 0x7c000;
constexpr std::uint32_t kReceiveStart = 0x80000;
constexpr std::uint32_t kReceiveEnd = 0xfc000;
constexpr std::uint32_t kPairedMinWords = 128;

// SplitMix64: tiny, fast and the same on every platform, unlike the
// standard library's distributions.
class Random {
public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n); n > 0.
  std::uint32_t below(std::uint32_t n) {
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(next() >> 32) * n) >> 32);
  }

  // Roughly log-uniform in [lo, hi]: a bit length first, then a value of
  // that length, so small payloads are common and large ones still appear.
  std::uint32_t spread(std::uint32_t lo, std::uint32_t hi) {
    const auto low_bits = static_cast<std::uint32_t>(std::bit_width(lo));
    const auto high_bits = static_cast<std::uint32_t>(std::bit_width(hi));
    const std::uint32_t bits = low_bits + below(high_bits - low_bits + 1);
    const std::uint32_t from = std::max(lo, std::uint32_t{1} << (bits - 1));
    const std::uint32_t to = std::min<std::uint64_t>(hi, (std::uint64_t{1} << bits) - 1);
    return from + below(to - from + 1);
  }

private:
  std::uint64_t state_;
};

struct Destination {
  std::uint32_t tile;
  std::uint32_t address;
};

struct Transfer {
  std::uint32_t source = 0;
  std::vector<std::uint32_t> source_addresses;
  std::vector<Destination> destinations;
  std::uint32_t words = 0;
  bool paired64 = false;
};

std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

class Memory {
public:
  explicit Memory(std::uint32_t tiles) : send_(tiles, kSendStart), receive_(tiles, kReceiveStart) {}

  std::uint32_t send(std::uint32_t tile, std::uint32_t words) { return take(send_[tile], kSendStart, kSendEnd, words); }
  std::uint32_t receive(std::uint32_t tile, std::uint32_t words) {
    return take(receive_[tile], kReceiveStart, kReceiveEnd, words);
  }

  // One address valid on both tiles of a pair, as a paired receive needs.
  std::uint32_t receive_pair(std::uint32_t a, std::uint32_t b, std::uint32_t words) {
    std::uint32_t cursor = std::max(receive_[a], receive_[b]);
    const std::uint32_t address = take(cursor, kReceiveStart, kReceiveEnd, words);
    receive_[a] = receive_[b] = cursor;
    return address;
  }

private:
  // Every buffer is 8-aligned: any of them may serve a paired transfer.
  static std::uint32_t take(std::uint32_t& cursor, std::uint32_t start, std::uint32_t end, std::uint32_t words) {
    std::uint32_t address = align_up(cursor, 8);
    if (address + words * 4 > end) address = start;
    cursor = address + words * 4;
    return address;
  }

  std::vector<std::uint32_t> send_;
  std::vector<std::uint32_t> receive_;
};

// One phase's worth of transfers of every pattern, drawn in turn. Each
// pattern keeps its own count so that its shape does not depend on the mix.
class PhaseGenerator {
public:
  PhaseGenerator(const Settings& settings, std::uint64_t phase_index)
      : s_(settings), random_(settings.seed ^ (phase_index * 0xd1b54a32d192ed03ULL)), memory_(settings.tiles) {
    // Neighbour shifts along the tile numbering: within a pair, to the next
    // pair, across a column block and across a row.
    for (const std::int64_t shift : {1, -1, 2, -2, 46, -46, 92, -92, 23, -23}) {
      const auto n = static_cast<std::int64_t>(s_.tiles);
      const auto s = static_cast<std::uint32_t>(((shift % n) + n) % n);
      if (s != 0 && std::find(shifts_.begin(), shifts_.end(), s) == shifts_.end()) shifts_.push_back(s);
    }
  }

  Transfer next(Pattern pattern) {
    Transfer t;
    switch (pattern) {
      case Pattern::PointToPoint: point_to_point(t); break;
      case Pattern::AllToAll: all_to_all(t); break;
      case Pattern::Broadcast: broadcast(t); break;
      case Pattern::Paired: paired(t); break;
      case Pattern::Repeat: repeat(t); break;
      case Pattern::Hazard: hazard(t); break;
      case Pattern::RandomP2P: random_p2p(t); break;
    }
    return t;
  }

private:
  std::uint32_t words() { return random_.spread(s_.min_words, s_.max_words); }

  std::uint32_t other_tile(std::uint32_t tile) { return (tile + 1 + random_.below(s_.tiles - 1)) % s_.tiles; }

  void single(Transfer& t, std::uint32_t source, std::uint32_t destination, std::uint32_t w) {
    t.source = source;
    t.words = w;
    t.source_addresses = {memory_.send(source, w)};
    t.destinations = {{destination, memory_.receive(destination, w)}};
  }

  // Every tile in turn sends to its neighbour at one shift, then the next
  // round uses the next shift.
  void point_to_point(Transfer& t) {
    const std::uint64_t k = p2p_count_++;
    const auto source = static_cast<std::uint32_t>(k % s_.tiles);
    const std::uint32_t shift = shifts_[(k / s_.tiles) % shifts_.size()];
    single(t, source, (source + shift) % s_.tiles, words());
  }

  // A random source and another random tile, a random size: no shift or
  // group lines the tiles up, so ports collide as in a compiler's irregular
  // phases. The draws are sequenced: an argument list would leave their
  // order to the compiler.
  void random_p2p(Transfer& t) {
    const std::uint32_t source = random_.below(s_.tiles);
    const std::uint32_t destination = other_tile(source);
    single(t, source, destination, words());
  }

  // Every ordered pair inside each group of consecutive tiles; the groups
  // take turns so that the whole chip is busy from the start.
  void all_to_all(Transfer& t) {
    const std::uint32_t g = std::min(s_.group_size, s_.tiles);
    const std::uint32_t groups = s_.tiles / g;
    const std::uint64_t k = all_count_++;
    const auto group = static_cast<std::uint32_t>(k % groups);
    const auto p = static_cast<std::uint32_t>((k / groups) % (std::uint64_t{g} * (g - 1)));
    const std::uint32_t from = p / (g - 1);
    std::uint32_t to = p % (g - 1);
    if (to >= from) ++to;
    single(t, group * g + from, group * g + to, words());
  }

  // One tile to a run of consecutive tiles from a random start, skipping
  // itself.
  void broadcast(Transfer& t) {
    const std::uint32_t fan_out = std::min(s_.fan_out, s_.tiles - 1);
    t.source = random_.below(s_.tiles);
    t.words = words();
    t.source_addresses = {memory_.send(t.source, t.words)};
    for (std::uint32_t tile = random_.below(s_.tiles); t.destinations.size() < fan_out; tile = (tile + 1) % s_.tiles) {
      if (tile != t.source) t.destinations.push_back({tile, memory_.receive(tile, t.words)});
    }
  }

  // A 32-bit transfer that width selection may pair: an 8-aligned source on
  // a tile whose partner exists, destinations in complete pairs other than
  // the source's, each pair at one 8-aligned address.
  void paired(Transfer& t) {
    const std::uint32_t pair_count = s_.tiles / 2;
    const std::uint32_t source_pair = random_.below(pair_count);
    t.source = source_pair * 2 + random_.below(2);
    t.words = std::max(kPairedMinWords, random_.spread(std::max(s_.min_words, kPairedMinWords), s_.max_words) & ~3u);
    t.paired64 = s_.paired64;
    t.source_addresses = {memory_.send(t.source, t.words)};
    const std::uint32_t count = 1 + random_.below(std::min(s_.pairs, pair_count - 1));
    for (std::uint32_t j = 1; j <= count; ++j) {
      const std::uint32_t pair = (source_pair + j) % pair_count;
      const std::uint32_t address = memory_.receive_pair(pair * 2, pair * 2 + 1, t.words);
      t.destinations.push_back({pair * 2, address});
      t.destinations.push_back({pair * 2 + 1, address});
    }
  }

  // A transfer inside a Repeat: one source buffer per iteration.
  void repeat(Transfer& t) {
    t.source = random_.below(s_.tiles);
    t.words = words();
    for (std::uint32_t i = 0; i < s_.repeat_iterations; ++i) t.source_addresses.push_back(memory_.send(t.source, t.words));
    const std::uint32_t destination = other_tile(t.source);
    t.destinations = {{destination, memory_.receive(destination, t.words)}};
  }

  // Triples: x writes a buffer Y on y; y forwards Y to z (read after
  // write); w then overwrites the buffer X that x sent from (write after
  // read). Y is received and later sent, X sent and later received, so the
  // triples also meet the send/receive rule on one memory element.
  void hazard(Transfer& t) {
    const std::uint64_t step = hazard_count_++ % 3;
    if (step == 0) {
      hazard_words_ = words();
      hx_ = random_.below(s_.tiles);
      hy_ = other_tile(hx_);
      single(t, hx_, hy_, hazard_words_);
      hx_address_ = t.source_addresses[0];
      hy_address_ = t.destinations[0].address;
    } else if (step == 1) {
      const std::uint32_t z = other_tile(hy_);
      t.source = hy_;
      t.words = hazard_words_;
      t.source_addresses = {hy_address_};
      t.destinations = {{z, memory_.receive(z, hazard_words_)}};
    } else {
      const std::uint32_t w = other_tile(hx_);
      t.source = w;
      t.words = hazard_words_;
      t.source_addresses = {memory_.send(w, hazard_words_)};
      t.destinations = {{hx_, hx_address_}};
    }
  }

  const Settings& s_;
  Random random_;
  Memory memory_;
  std::vector<std::uint32_t> shifts_;
  std::uint64_t p2p_count_ = 0;
  std::uint64_t all_count_ = 0;
  std::uint64_t hazard_count_ = 0;
  std::uint32_t hazard_words_ = 0;
  std::uint32_t hx_ = 0, hy_ = 0, hx_address_ = 0, hy_address_ = 0;
};

void write_transfer(JsonWriter& out, const Transfer& t) {
  out.text("{\"source\":");
  out.number(t.source);
  out.text(",\"source_addresses\":[");
  for (std::size_t i = 0; i < t.source_addresses.size(); ++i) {
    if (i != 0) out.text(",");
    out.number(t.source_addresses[i]);
  }
  out.text("],\"destinations\":[");
  for (std::size_t i = 0; i < t.destinations.size(); ++i) {
    out.text(i == 0 ? "{\"tile\":" : ",{\"tile\":");
    out.number(t.destinations[i].tile);
    out.text(",\"address\":");
    out.number(t.destinations[i].address);
    out.text("}");
  }
  out.text("],\"words\":");
  out.number(t.words);
  out.text(t.paired64 ? ",\"width\":\"Paired64\"}" : ",\"width\":\"Word32\"}");
}

bool uses(const Settings& s, Pattern p) { return std::find(s.patterns.begin(), s.patterns.end(), p) != s.patterns.end(); }

}  // namespace

std::string check_settings(const Settings& s) {
  if (s.tiles < 1 || s.tiles > 1472) return "--tiles must be between 1 and 1472";
  if (s.patterns.empty()) return "--pattern names no pattern";
  if (s.min_words < 1 || s.max_words > kMaxPayloadWords || s.min_words > s.max_words)
    return "--min-words and --max-words must satisfy 1 <= min <= max <= 4148";
  if (std::uint64_t{s.first_phase} + s.phases > (std::uint64_t{1} << 32))
    return "--first-phase plus --phases must stay within 32-bit phase identifiers";
  if (s.tiles < 2) return "every pattern needs at least 2 tiles";
  if (uses(s, Pattern::AllToAll) && s.group_size < 2) return "--group-size must be at least 2";
  if (uses(s, Pattern::Broadcast) && s.fan_out < 1) return "--fan-out must be at least 1";
  if (uses(s, Pattern::Paired)) {
    if (s.tiles < 4) return "the paired pattern needs at least 4 tiles (two complete pairs)";
    if (s.max_words < kPairedMinWords) return "the paired pattern needs --max-words of at least 128";
    if (s.pairs < 1) return "--pairs must be at least 1";
  }
  if (uses(s, Pattern::Repeat) && s.repeat_iterations < 1) return "--repeat-iterations must be at least 1";
  return {};
}

bool write_snapshot(const Settings& s, std::FILE* file) {
  JsonWriter out(file);
  out.text("{\"schema_version\":3,\"tile_count\":");
  out.number(s.tiles);
  out.text(",\"phases\":[");
  for (std::uint32_t p = 0; p < s.phases; ++p) {
    PhaseGenerator generator(s, p);
    out.text(p == 0 ? "\n{\"phase\":" : ",\n{\"phase\":");
    out.number(std::uint64_t{s.first_phase} + p);
    out.text(",\"transfers\":[");
    for (std::uint64_t i = 0; i < s.transfers; ++i) {
      out.text(i == 0 ? "\n" : ",\n");
      write_transfer(out, generator.next(s.patterns[i % s.patterns.size()]));
    }
    out.text("]}");
  }
  out.text("]}\n");
  return out.flush();
}

}  // namespace corvane_gen
