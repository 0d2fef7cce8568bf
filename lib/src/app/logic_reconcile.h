// Downloads the last run did not finish recording, settled at start: a complete photo file that the
// catalogue lacks is catalogued, an unfinished one removed (its photo is still on the card, and its entry
// now says its download is owed, for the camera's next connection).
#pragma once

#include "qx/db/recordid.h"

#include <cstdint>

namespace qx {

// Settles every download journal entry on the calling thread's catalogue connection; rows it adds
// belong to localNode. Runs before any camera downloads. The number of entries settled (and dropped).
uint32_t logic_reconcile_downloads(NodeId localNode);
// The photo's row now holds it on the local disk: its journal entry is no longer needed.
void logic_forget_download(PhotoId photoId);

}  // namespace qx
