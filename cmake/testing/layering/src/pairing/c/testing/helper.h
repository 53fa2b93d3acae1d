#pragma once
#include "peer/b/b.h"
