// The binding prefix that every collaboration record of the session carries (the session's
// generation, the grant, the lane and the sealing direction), made in one place for the streams.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "records/collabrecord/collabrecord.h"
#include "session/peersession/session.h"

namespace cadrem::peersession {

// Puts the binding of the records on one lane into a family's context.
template <typename C>
void bind_lane(C& context, ByteView grant_id, ByteView lane_id, uint32_t direction) {
  collabrecord::set_binding(context, collabrecord::copy_binding(collabrecord::BindingView{
                                         kGeneration, grant_id, lane_id, direction}));
}

}  // namespace cadrem::peersession
