#include "pairing/c/c.h"
#include "pairing/c/testing/helper.h"
#include "peer/b/b.h"
#include "testing/driver.h"
// Reached only through b.
#include "peer/a/a.h"
