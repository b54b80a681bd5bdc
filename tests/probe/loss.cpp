#include "loss.h"

namespace zlab {

bool loseInServer(const lab& l, int perMille) {
  // Before any other rule sees the packet, and after every other on the
  // way out.
  const std::string share = std::to_string(perMille);
  return sh("printf '%s\\n' 'table inet zvloss {' "
            "'chain in { type filter hook prerouting priority -300; iifname \"s0\" numgen random mod 1000 < " +
            share +
            " drop; }' "
            "'chain out { type filter hook postrouting priority 300; oifname \"s0\" numgen random mod 1000 < " +
            share + " drop; }' '}' | ip netns exec " + l.S.Name + " nft -f -");
}

}  // namespace zlab
