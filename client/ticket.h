// The ticket of one launch: a fresh private directory (mode 0700) holding
// the ticket file (mode 0600): the magic and 64 random hex digits. Whoever
// can read it can prove the launch; the broker reads it once.
#pragma once

#include <string>

#include "zavlen/client.h"

namespace zclient {

struct ticket {
  std::string Dir, Path, Content;
};

// `parent`: where the directory is made (null: $TMPDIR or /tmp).
zavlen_status makeTicket(const char* parent, ticket& t, zavlen_error* err);

// Removes the file and its directory; an empty ticket is left alone.
void removeTicket(ticket& t);

}  // namespace zclient
