/*
 * Turns the capture path's observations into JSON through one write_json overload per struct. The
 * overload for a whole observation writes the request's data and nests the module's counters and
 * the refresh state under their own keys when they are present. Each overload writes a complete
 * object, so it can stand alone or follow a key() call.
 */
#include "screen/screenvideo/gpu_telemetry.h"

namespace cadrem::screenvideo {

// Zeros are written too, so the object has the same members each time. Some keys differ from the
// field names: stop_attempts becomes moduleStopAttempts.
void write_json(json::Writer& w, const GPUStageTelemetry& t) {
  w.begin_object();
  w.member("size", t.size);
  w.member("version", t.version);
  w.member("flags", t.flags);
  w.member("framesRetrieved", t.frames_retrieved);
  w.member("drainFramesDiscarded", t.drain_frames_discarded);
  w.member("freshEncodeSuccess", t.fresh_encode_success);
  w.member("ownedRecoveryEncodeSuccess", t.owned_recovery_encode_success);
  w.member("failedRequests", t.failed_requests);
  w.member("idleRequests", t.idle_requests);
  w.member("poolGeneration", t.pool_generation);
  w.member("sourceGeneration", t.source_generation);
  w.member("snapshotCopySubmits", t.snapshot_copy_submits);
  // Doubles are written in two steps, key() for the name and number_double() for the value, and
  // the two must stay together.
  w.key("snapshotCopySubmitMSTotal").number_double(t.snapshot_copy_submit_ms_total);
  w.member("finalQueryWaits", t.final_query_waits);
  w.key("finalQueryWaitMSTotal").number_double(t.final_query_wait_ms_total);
  w.member("moduleStopAttempts", t.stop_attempts);
  w.member("moduleStopErrors", t.stop_errors);
  w.member("moduleLastStopHRESULT", t.last_stop_hresult);
  w.member("moduleWorkersActive", t.workers_active);
  w.member("moduleQuarantineSlotsUsed", t.quarantine_slots_used);
  w.member("moduleQuarantineSlotsLimit", t.quarantine_slots_limit);
  w.member("snapshotQueryWaits", t.snapshot_query_waits);
  w.key("snapshotQueryWaitMSTotal").number_double(t.snapshot_query_wait_ms_total);
  w.member("readRequests", t.read_requests);
  w.member("sampleRequests", t.sample_requests);
  w.member("encodeRequests", t.encode_requests);
  w.end_object();
}

// Zero and false are left out, so a reader of the JSON must take a missing member as zero. With
// only rebuild_count at 2 the result is {"rebuildCount":2}, and with nothing set it is {}.
void write_json(json::Writer& w, const GPURefreshTelemetry& t) {
  w.begin_object();
  if (t.request_epoch) w.member("requestEpoch", t.request_epoch);
  if (t.pool_generation) w.member("poolGeneration", t.pool_generation);
  if (t.rebuild_count) w.member("rebuildCount", t.rebuild_count);
  if (t.fresh_recovery_count) w.member("freshRecoveryCount", t.fresh_recovery_count);
  if (t.waiting) w.member("waiting", true);
  if (t.frame_system_time) w.member("frameSystemTime", t.frame_system_time);
  w.end_object();
}

void write_json(json::Writer& w, const GPUCaptureTelemetry& t) {
  w.begin_object();
  w.member("handleEpoch", t.handle_epoch);
  w.member("requestSequence", t.request_sequence);
  if (t.request_epoch) w.member("requestEpoch", t.request_epoch);
  if (t.media_sequence) w.member("mediaSequence", t.media_sequence);
  w.member("sampledAt", t.sampled_at);
  w.member("sinceReaderStartMS", t.since_reader_start_ms);
  // Unlike the refresh state's waiting, these flags are written when false as well.
  w.member("probe", t.probe);
  w.member("closed", t.closed);
  w.member("cleanupSampleAvailable", t.cleanup_sample_available);
  if (t.cleanup_sampled_at) w.member("cleanupSampledAt", t.cleanup_sampled_at);
  // An elapsed time of exactly 0 ms is left out too; cleanupSampleAvailable is the member that
  // tells whether a sample exists.
  if (t.cleanup_since_reader_start_ms) {
    w.member("cleanupSinceReaderStartMS", t.cleanup_since_reader_start_ms);
  }
  w.member("lastRequestStatus", t.last_request_status);
  w.member("outcome", t.outcome);
  // A missing key means no counters were obtained, which differs from an object full of zeros.
  if (t.native) {
    w.key("native");
    write_json(w, *t.native);
  }
  if (t.refresh) {
    w.key("refresh");
    write_json(w, *t.refresh);
  }
  w.end_object();
}

}  // namespace cadrem::screenvideo
