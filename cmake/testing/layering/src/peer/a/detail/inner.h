#pragma once
// A sub-folder's header is read too: a does not link c.
#include "pairing/c/c.h"
