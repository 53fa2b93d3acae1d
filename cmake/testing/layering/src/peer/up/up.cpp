#include "pairing/c/c.h"
