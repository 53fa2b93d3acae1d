#include "peer/b/b.h"
