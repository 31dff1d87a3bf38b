// Finding the game client in a chosen directory.
#pragma once

#include "core/update_session.h"

namespace kex {

// Reads the client's file version in s->gameRoot into clientExeVersion/clientExeFound.
// When the directory holds no client, looks one level down (links are never followed)
// and moves gameRoot to the sub-directory whose client has the highest version, setting
// locateNotice. Reports nothing; an empty directory simply has no client yet.
void client_discover(UpdateSession* s);

}  // namespace kex
