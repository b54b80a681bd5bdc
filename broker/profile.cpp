// The allowed-profile list and the profile acceptance rules.
#include "profile.h"

#include "hex.h"

namespace broker {
namespace {

constexpr std::size_t digestSize = 64;

}  // namespace

std::optional<allowedSet> allowedProfiles(std::string_view listLine) {
  if (listLine.size() > maxListLine) return std::nullopt;
  std::vector<std::string> list;
  if (!zjson::decode(listLine, list)) return std::nullopt;
  // A JSON null reads as an empty list and is refused here with it.
  if (list.empty() || list.size() > maxListEntries) return std::nullopt;
  allowedSet set;
  for (const std::string& d : list) {
    if (d.size() != digestSize || !zhex::allDigits(d)) return std::nullopt;
    set.insert(d);
  }
  return set;
}

bool accept(std::string_view profile) {
  profileShape shape;
  if (!zjson::decode(profile, shape)) return false;
  return shape.Inbounds.size() == 1 && shape.Inbounds[0].Protocol == "tun" && shape.Log.Access == "none" &&
         shape.Log.Error.empty() && !shape.Outbounds.empty();
}

}  // namespace broker
