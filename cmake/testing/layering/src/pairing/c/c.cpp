#include "pairing/c/c.h"

#include "core/core.h"
// Reached only through b.
#include "peer/a/a.h"
