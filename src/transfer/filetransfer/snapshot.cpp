/*
 * Turns a session snapshot into JSON text: to_json creates the writer, and write_snapshot nests
 * the offer and progress objects into that same writer.
 */
#include "transfer/filetransfer/snapshot.h"

namespace cadrem::filetransfer {

void write_offer(json::Writer& w, const Offer& o) {
  w.begin_object()
      .member("transferId", o.transfer_id)
      .member("name", o.name)
      .member("size", o.size)
      .member("sha256", o.sha256)
      .member("chunkBytes", o.chunk_bytes)
      .end_object();
}

void write_snapshot(json::Writer& w, const SessionSnapshot& s) {
  w.begin_object().member("id", s.id).member("role", s.role).member("phase", s.phase);
  if (!s.invitation.empty()) w.member("invitation", s.invitation);
  if (!s.offers.empty()) {
    w.key("offers").begin_array();
    // Keeps the order of the vector; nothing is sorted here.
    for (const Offer& o : s.offers) write_offer(w, o);
    w.end_array();
  }
  if (!s.transfers.empty()) {
    w.key("transfers").begin_array();
    for (const Progress& p : s.transfers) write_progress(w, p);
    w.end_array();
  }
  if (!s.error.empty()) w.member("error", s.error);
  if (!s.connection_path.empty()) w.member("connectionPath", s.connection_path);
  // Tests presence, not content, so a preparation still at 0 bytes is written.
  if (s.preparation) {
    w.key("preparation");
    write_progress(w, *s.preparation);
  }
  w.end_object();
}

// The writer is local, so each call builds a complete, separate text.
std::string to_json(const SessionSnapshot& s) {
  json::Writer w;
  write_snapshot(w, s);
  return w.str();
}

}  // namespace cadrem::filetransfer
