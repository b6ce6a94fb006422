#pragma once

#include <expected>

#include "qmv/core/cancel.hpp"
#include "qmv/core/channel.hpp"
#include "qmv/record/types.hpp"

namespace qmv::record {

// Records a live channel until it ends or cancel fires, then merges what was
// recorded. Progress is offered without waiting. Blocks the calling thread.
std::expected<RecordingOutput, RecordError> record_live(RecordConfig config, Resolver resolver,
                                                        Channel<RecordProgress> progress,
                                                        CancelToken cancel,
                                                        RecordOptions options = {});

}  // namespace qmv::record
