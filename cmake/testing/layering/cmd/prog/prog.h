#pragma once
#include "peer/a/a.h"
