#include "prog.h"
#include "testing/driver.h"
#include "peer/a/a.h"
