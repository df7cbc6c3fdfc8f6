/* The scenario's functions as a host linked against kavtel.dll's import
 * library reaches them. */
#include "dll_host_scenario.h"

void HostUseImportLibrary(KavtelApi* api) {
  api->openPort = kavtelopenPort;
  api->closePort = kavtelclosePort;
  api->closePortEx = kavtelclosePortEx;
  api->isvalid = isvalidKavtelDevice;
  api->getVersion = kavtelgetVersion;
  api->getStatus = kavtelgetStatus;
  api->getDuration = kavtelgetDuration;
  api->getSpeed = kavtelgetSpeed;
  api->getElevation = kavtelgetElevation;
  api->getDistance = kavtelgetDistance;
  api->setElevation = kavtelsetElevation;
  api->setSpeedAccel = kavtelsetSpeedAccel;
  api->keyPressUp = kavtelKeyPressUp;
  api->setProtocol = kavtelsetProtocol;
}
