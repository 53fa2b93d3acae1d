#include "prog.h"

#include "peer/b/b.h"
