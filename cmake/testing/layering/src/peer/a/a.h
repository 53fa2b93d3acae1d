#pragma once
#include "core/core.h"
#include "peer/a/detail/inner.h"
