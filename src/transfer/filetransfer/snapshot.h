// The view of one transfer session that the desktop application draws.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "transfer/filetransfer/offer.h"
#include "transfer/filetransfer/progress.h"

namespace cadrem::filetransfer {

struct SessionSnapshot {
  std::string id;
  std::string role;
  std::string phase;
  std::string invitation;
  std::vector<Offer> offers;        // by transfer id
  std::vector<Progress> transfers;  // by transfer id
  std::string error;
  std::string connection_path;
  std::optional<Progress> preparation;
};

// {"transferId", "name", "size", "sha256", "chunkBytes"}, every key always written.
void write_offer(json::Writer& w, const Offer& offer);
// {"id", "role", "phase", "invitation", "offers", "transfers", "error", "connectionPath",
// "preparation"}; empty texts and lists and an absent preparation are left out.
void write_snapshot(json::Writer& w, const SessionSnapshot& s);
std::string to_json(const SessionSnapshot& s);

}  // namespace cadrem::filetransfer
