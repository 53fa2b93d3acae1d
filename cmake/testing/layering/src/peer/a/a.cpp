#include "peer/a/a.h"

#include <vector>
