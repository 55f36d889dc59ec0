#pragma once
// The window's long jobs are the document's (document/DocumentJobs.h) run
// through the platform's runner (platform/Jobs.h); these are their names as
// the window's code knows them.

#include "document/DocumentJobs.h"
#include "platform/Jobs.h"

namespace tavrin::window {

using document::DocumentJobs;
using document::JobOptions;
using document::lineStampIsStale;
using platform::JobOutputFile;
using platform::JobProgress;
using platform::writeJobFile;
using platform::WrittenJobFile;

}  // namespace tavrin::window
