// The record and its JSON table are header-only; this unit gives the library its object file.
#include "pkg/posture/data.h"
