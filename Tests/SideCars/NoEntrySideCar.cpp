// A library that takes the log function but has no CreateSideCar.
#include "SideCarSupport.h"

GW_SIDECAR_LOG_AND_PROFILE_EXPORTS
