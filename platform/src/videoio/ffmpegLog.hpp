// Routing the media libraries' own log lines to ours.
#pragma once

namespace kvo::ffmpeg {

// Sends the media libraries' warnings and errors to our log instead of
// standard error. Idempotent.
void routeLibraryLogs();

}  // namespace kvo::ffmpeg
