// The Device member table and the peer lists' JSON reading and writing.
#include "internal/connectprotocol/protocol_json.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/jsonmap/memory.h"

std::span<const jsonmap::Field<connectprotocol::Device>>
jsonmap::RecordFields<connectprotocol::Device>::Get() {
  using connectprotocol::Device;
  static constexpr Field<Device> kFields[] = {
      {"id", &Device::ID},
      {"name", &Device::Name},
      {"site_id", &Device::SiteID},
      {"site_name", &Device::SiteName},
      {"enterprise_id", &Device::EnterpriseID},
      {"enterprise_name", &Device::EnterpriseName},
      {"public_key", &Device::PublicKey},
      {"awg_public_key", &Device::AWGPublicKey},
      {"address", &Device::Address},
      {"exchange", &Device::Exchange},
      {"revoked", nullptr, &Device::Revoked},
  };
  return kFields;
}

namespace connectprotocol {
namespace {

// Room for the devices of a list text: one per "{", the start of every
// device object, but no more than one per 128 bytes, so that braces inside
// texts cannot make it absurd. The devices are then decoded in place
// instead of being moved from one allocation to the next as the list grows.
void ReserveDevices(std::string_view text, std::vector<Device>& devices) {
  size_t braces = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '{', end - p)))) {
    ++braces;
    ++p;
  }
  devices.reserve(std::min(braces, text.size() / 128));
  jsonmap::memory::PreferHugePages(devices.data(),
                                   devices.capacity() * sizeof(Device));
}

// Gives back the room of a reservation that braces inside texts inflated.
void TrimDevices(std::vector<Device>& devices) {
  if (devices.capacity() > 2 * devices.size() + 64) devices.shrink_to_fit();
}

}  // namespace

Result<void> DecodeLenient(std::string_view text, PeerList& list) {
  PeerList staged;
  ReserveDevices(text, staged.devices);
  auto r = jsonmap::DecodeLenientList(text, staged.devices, staged.absent);
  if (!r) return r;
  TrimDevices(staged.devices);
  list = std::move(staged);
  return {};
}

Result<PeerList> DecodeHubAnswer(std::string_view body) {
  // A document that is null or has no `data` leaves the list absent.
  PeerList list = PeerList::Absent();
  ReserveDevices(body, list.devices);
  auto r = jsonmap::DecodeStrictList(body, "data", list.devices, list.absent);
  if (!r) return Fail(r.error());
  TrimDevices(list.devices);
  return list;
}

void AppendDevice(std::string& out, const Device& d) {
  jsonmap::AppendRecord(out, d);
}

std::string Encode(const PeerList& list) {
  if (list.absent) return "null";
  auto fields = jsonmap::RecordFields<Device>::Get();

  // Room for the common case, where texts need no escapes.
  size_t size = 2;
  for (const Device& d : list.devices) {
    size += 200;
    for (const auto& f : fields) {
      if (f.text) size += (d.*f.text).size();
    }
  }
  std::string out;
  out.reserve(size);
  jsonmap::memory::PreferHugePages(out.data(), out.capacity());

  out.push_back('[');
  for (size_t i = 0; i < list.devices.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendDevice(out, list.devices[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace connectprotocol
