// How an ended pairing reports its failure. Three codes outrank every other text and are never
// hidden behind a later, secondary error: a failed and a pending release of remote input (keys
// or buttons may still be held on this computer) and a full saved-connection store. They are
// found in error chains and in texts, where a line's head (the part before its first ":", not
// trimmed) names them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "orchestration/desktoppairing/view.h"

namespace cadrem::desktoppairing {

// 3 for a failed release, 2 for a pending one, 1 for the store's capacity, 0 for the rest.
int failure_priority(std::string_view code);
// The error's chain holds a failed or a pending release.
bool input_safety_stop(const Error& e);
// The input-safety error a text names: a failed release on the first line that names one,
// else a pending release on any line, else none.
std::optional<Error> input_safety_text(std::string_view message);
// The strongest of the three codes a text names, or empty.
std::string stable_failure_text(std::string_view message);
// The strongest of the three codes an error carries, in its text or its chain, or empty.
std::string stable_failure(const std::optional<Error>& e);
// The stronger of the error's code and the one in an earlier text; ties go to the error.
std::string stable_failure_sources(const std::optional<Error>& e, std::string_view existing);

// The entry's parts that the failure decisions read and write.
struct FailureFields {
  View& view;
  bool authenticated;
  bool claimed;
  SteadyTime expires;
};

// Writes an ended worker's error, phase and retry flag into the view.
void publish_worker_failure(FailureFields f, const Error& run_error, SteadyTime now);
// At the expiry: whether the pairing still waits; if so its error is set and retrying ends.
bool publish_expiry(FailureFields f);

}  // namespace cadrem::desktoppairing
