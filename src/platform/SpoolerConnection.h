// This thread's connection to the spooler, for the platform layers that call libcups themselves
// (the job list of the WMI classes); no other folder includes it.
#pragma once

typedef struct _http_s http_t;

namespace lark {

// The connection that the Spooler functions of this thread use, following CUPS_SERVER and
// replaced when the server has dropped it; null when the server cannot be reached. The thread
// owns it: never close it, and use it on this thread only.
http_t* SpoolerThreadConnection();

} // namespace lark
