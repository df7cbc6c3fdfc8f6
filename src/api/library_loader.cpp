// What loading and unloading the library does: build and free the device
// table (and at unload what the share kept). The operating system's load hooks call these.
#include "api/share.h"
#include "kavtel/kavtel.h"

extern "C" KAVTEL_API int KAVTEL_CALL mfc_initkavtelDLL(void) { return buildDeviceArray(); }

// With every port closed, the share (which runs only while one is open)
// has ended: what it kept goes too.
extern "C" KAVTEL_API int KAVTEL_CALL mfc_releasekavtelDLL(void) {
  const int freed = destroyDeviceArray();
  if (freed == KAVTEL_OK) kavtel::EndShare();
  return freed;
}
