// The records are plain values with their field tables in message.h; this unit keeps the header
// compiled on its own.
#include "pkg/common/message/message.h"
