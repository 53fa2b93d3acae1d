// The codec beside a in its folder does not link a.
#include "peer/a/a.h"
