// What the saved-connection protocols read from their surroundings, given by the caller.
#pragma once

#include "core/clock.h"
#include "core/random.h"
#include "core/steady_clock.h"

namespace cadrem::savedconnection {

// Each outlives the call it is given to.
struct Environment {
  const Clock& wall;          // grant expiry and creation times
  const SteadyClock& steady;  // the bound of each exchange
  EntropySource& random;      // identifiers, secrets and nonces
};

}  // namespace cadrem::savedconnection
