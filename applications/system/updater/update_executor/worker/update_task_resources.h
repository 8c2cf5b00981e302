#pragma once
// Resource stages of the update task: removal of the installed resource set listed in
// "/ext/Manifest" (files, then folders deepest first), then unpacking of the package's
// resource archive into "/ext".
#include <stdbool.h>

#include "system/updater/update_executor/update_task.h"
#include "toolbox/tar/tar_archive.h"

#ifdef __cplusplus
extern "C" {
#endif

// Context of the unpack callback, on the stack of update_task_handle_resources.
typedef struct {
    UpdateExecutorTask* update_task;
    TarArchive* archive;
} TarUnpackProgress;

// Whether a path of the old manifest names something below /ext (no ".." component,
// something left besides "/" and "." components): only such paths are removed.
bool update_task_resource_path_is_removable(const char* name);

// The two clean-up stages: reports progress and logs; never fails the run.
void update_task_cleanup_resources(UpdateExecutorTask* task);

// Per-entry callback of the archive: reports the unpack percentage, extracts everything.
bool update_task_resource_unpack_cb(const char* name, bool is_directory, void* context);

// update_task_handle_resources() is declared in update_task.h.

#ifdef __cplusplus
}
#endif
