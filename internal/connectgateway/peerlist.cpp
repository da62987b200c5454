#include "internal/connectgateway/peerlist.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/connectprotocol/protocol_json.h"
#include "internal/errors/codes.h"
#include "internal/netaddr/netaddr.h"

namespace connectgateway {
namespace {

using connectprotocol::Device;

// One bit per address of the pools, to find an address listed twice. An
// address that passes the pool rule is IPv4 written in the one dotted-decimal
// form ParseAddr accepts, so equal texts are equal bits and the reverse.
class PoolAddresses {
 public:
  PoolAddresses() {
    size_t total = 0;
    const auto& pools = connectprotocol::ParsedPools();
    for (size_t i = 0; i < pools.size(); ++i) {
      offset_[i] = total;
      total += size_t{1} << (32 - pools[i].prefix.bits);
    }
    bits_.resize((total + 63) / 64);
  }
  // Marks `a` of `pool`; false when it was marked already.
  bool Insert(const connectprotocol::Pool& pool, const netaddr::Addr& a) {
    const size_t index = size_t(&pool - connectprotocol::ParsedPools().data());
    const size_t bit = offset_[index] + (a.V4() - pool.base.V4());
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (bits_[bit / 64] & mask) return false;
    bits_[bit / 64] |= mask;
    return true;
  }

 private:
  size_t offset_[connectprotocol::Pools.size()] = {};
  std::vector<uint64_t> bits_;
};

// A set of texts owned elsewhere, for finding a key listed twice: open
// addressing over a table at most half full, each slot the text's hash and
// the text, so a probe compares texts only when the whole hashes agree.
class TextSet {
 public:
  explicit TextSet(size_t n) : slots_(std::bit_ceil(2 * n + 2)) {}
  // Adds `text`, which must outlive the set; false when it was present.
  bool Insert(const std::string& text) {
    const uint64_t h = std::hash<std::string_view>{}(text) | 1;  // 0: empty
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.hash == 0) {
        s = Slot{h, &text};
        return true;
      }
      if (s.hash == h && *s.text == text) return false;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    const std::string* text = nullptr;
  };
  std::vector<Slot> slots_;
};

// The first eight bytes of `id` as a big-endian number, zero-padded: ids
// that differ there compare as these numbers do.
uint64_t Prefix(const std::string& id) {
  uint64_t v = 0;
  const size_t n = std::min<size_t>(id.size(), 8);
  for (size_t i = 0; i < 8; ++i) {
    v = v << 8 | (i < n ? static_cast<unsigned char>(id[i]) : 0u);
  }
  return v;
}

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool validKey(std::string_view key) {
  // 32 bytes are 256 bits: 42 characters of 6 bits, a 43rd carrying the last
  // 4 bits (and 2 unused), and one "=" to fill the last group of four.
  if (key.size() != 44 || key[43] != '=') return false;
  return std::all_of(key.begin(), key.begin() + 43, IsBase64Letter);
}

Result<void> checkDevices(const connectprotocol::PeerList& list) {
  PoolAddresses addresses;
  TextSet keys(list.devices.size());
  for (const Device& d : list.devices) {
    if (d.Revoked || d.ID.empty()) return Fail(errors::kPeerListInvalid);
    auto addr = netaddr::ParseAddr(d.Address);
    if (!addr) return Fail(errors::kPeerListInvalid);
    const connectprotocol::Pool* pool = connectprotocol::PoolOf(*addr);
    if (pool == nullptr || d.Exchange != pool->gateway_text ||
        *addr == pool->gateway || *addr == pool->base) {
      return Fail(errors::kPeerListInvalid);
    }
    if (!validKey(d.AWGPublicKey)) return Fail(errors::kPeerListInvalid);
    if (!addresses.Insert(*pool, *addr)) return Fail(errors::kPeerListInvalid);
    if (!keys.Insert(d.AWGPublicKey)) return Fail(errors::kPeerListInvalid);
  }
  return {};
}

std::vector<uint32_t> orderByID(const std::vector<Device>& devices) {
  // The order is found on small entries (the id's first bytes and the
  // device's place), reading a whole id only when those bytes tie.
  struct Entry {
    uint64_t prefix;
    uint32_t index;
  };
  std::vector<Entry> entries;
  entries.reserve(devices.size());
  for (uint32_t i = 0; i < devices.size(); ++i) {
    entries.push_back(Entry{Prefix(devices[i].ID), i});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [&devices](const Entry& a, const Entry& b) {
                     if (a.prefix != b.prefix) return a.prefix < b.prefix;
                     return devices[a.index].ID < devices[b.index].ID;
                   });
  std::vector<uint32_t> order;
  order.reserve(entries.size());
  for (const Entry& e : entries) order.push_back(e.index);
  return order;
}

void applyOrder(std::vector<Device>& devices,
                const std::vector<uint32_t>& order) {
  // Each device moves once, along the cycles of the permutation.
  std::vector<bool> placed(devices.size());
  for (size_t start = 0; start < devices.size(); ++start) {
    if (placed[start]) continue;
    Device held = std::move(devices[start]);
    size_t j = start;
    for (;;) {
      placed[j] = true;
      const size_t from = order[j];
      if (from == start) {
        devices[j] = std::move(held);
        break;
      }
      devices[j] = std::move(devices[from]);
      j = from;
    }
  }
}

void sortByID(std::vector<Device>& devices) {
  applyOrder(devices, orderByID(devices));
}

bool encodesTo(const connectprotocol::PeerList& list,
               const std::vector<uint32_t>& order, std::string_view text) {
  if (list.absent) return text == "null";
  size_t at = 0;
  // Consumes `piece` from the front of the rest of `text`, if it is there.
  auto take = [&](std::string_view piece) {
    if (text.substr(at, piece.size()) != piece) return false;
    at += piece.size();
    return true;
  };
  if (!take("[")) return false;
  std::string piece;
  for (size_t k = 0; k < order.size(); ++k) {
    piece.clear();
    if (k > 0) piece.push_back(',');
    connectprotocol::AppendDevice(piece, list.devices[order[k]]);
    if (!take(piece)) return false;
  }
  return take("]") && at == text.size();
}

}  // namespace connectgateway
