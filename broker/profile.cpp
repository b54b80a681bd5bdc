// The allowed-profile list and the profile acceptance rules.
#include "profile.h"

#include "hex.h"

namespace broker {
namespace {

constexpr std::size_t digestSize = 64;

}  // namespace

refusable<allowedSet> allowedProfiles(std::string_view listLine) {
  if (listLine.size() > maxListLine) return reason::listSize;
  std::vector<std::string> list;
  if (!zjson::decode(listLine, list)) return reason::listJson;
  // A JSON null reads as an empty list and is refused here with it.
  if (list.empty() || list.size() > maxListEntries) return reason::listCount;
  allowedSet set;
  for (const std::string& d : list) {
    if (d.size() != digestSize || !zhex::allDigits(d)) return reason::listEntry;
    set.insert(d);
  }
  return set;
}

reason acceptance(std::string_view profile) {
  profileShape shape;
  if (!zjson::decode(profile, shape)) return reason::profileJson;
  if (shape.Inbounds.size() != 1) return reason::profileInbounds;
  if (shape.Inbounds[0].Protocol != "tun") return reason::profileTun;
  if (shape.Log.Access != "none") return reason::profileLogAccess;
  if (!shape.Log.Error.empty()) return reason::profileLogError;
  if (shape.Outbounds.empty()) return reason::profileOutbounds;
  return reason::none;
}

bool acceptable(std::string_view profile) { return acceptance(profile) == reason::none; }

}  // namespace broker
