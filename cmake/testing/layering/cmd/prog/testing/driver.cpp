#include "testing/driver.h"
