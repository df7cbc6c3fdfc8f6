#pragma once

// The share: inside a host process, the library tells a kavtel-bridge on
// the same machine about the ports the host drives, and takes stops back
// from it. Off unless the site (or the host) turns it on; then one thread
// runs while at least one port is open, and none otherwise.

#include <string>

#include "services/ini_file.h"

namespace kavtel {

struct TKavtelShareSettings {
  bool on = false;
  // The bridge's local endpoint: a socket's path, a pipe's name.
  std::string endpoint;
  // The account the bridge runs as (a name, a user id, a SID); empty: the
  // host's own account only.
  std::string bridgeAccount;
};

// The endpoint a bridge listens at unless told otherwise.
std::string DefaultShareEndpoint();

// The settings from their sources, the first that says something winning
// for each key: the host's choice (kavtelsetShare: > 0 on, 0 off, < 0 the
// site's), the environment (KAVTEL_SHARE, KAVTEL_SHARE_ENDPOINT,
// KAVTEL_SHARE_BRIDGE_ACCOUNT; null when unset), the [share] section of
// kavtel.ini beside the host program, then beside the library.
TKavtelShareSettings ResolveShareSettings(int hostChoice, const char* envOn, const char* envEndpoint,
                                          const char* envAccount, const TKavtelIniFile& besideHost,
                                          const TKavtelIniFile& besideLibrary);

// The host's choice (kavtelsetShare).
void SetShareChoice(int on);
// Starts the share when it is on and a port is open, ends it when no port
// is open (after it told the bridge the last close). Called after every
// open (readSettings: the settings are read afresh, and a share whose
// settings changed starts again) and close, never with a slot's gate held:
// the share's thread presses stop keys through the flat functions, which
// take the gates.
void FollowOpenPorts(bool readSettings);
// At unload, with every port closed: frees what the share kept for the
// library's lifetime.
void EndShare();

}  // namespace kavtel
