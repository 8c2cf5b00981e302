#pragma once
// The check that runs before the resource stages remove anything: the new archive must
// read through to its end, every member must be one that unpacking writes, no member may
// take the place of a folder or of a file that some handle holds open (the archive itself,
// the DFU file), the old "/ext/Manifest" must be readable, and the card must have room
// for the new set once the old one is gone.
#include <stdint.h>

#include "system/updater/update_executor/update_task.h"
#include "toolbox/tar/tar_archive.h"

#ifdef __cplusplus
extern "C" {
#endif

// The verdict; a refusal is shown as the percentage of the first resource stage
// ("SD I/O error" #[9-N]), so the number tells the reason.
typedef enum : uint8_t {
    ResourceCheckOk = 0,
    ResourceCheckArchiveDamaged = 1, // a header, the compressed data or its check is broken
    ResourceCheckMemberRefused = 2, // a name unpacking refuses or the card cannot store, a
                                    // link or other special member, or too many members
    ResourceCheckMemberCollides = 3, // a file where a folder is, or a folder where a file is
    ResourceCheckMemberHeldOpen = 4, // a member names a file that is held open
    ResourceCheckNoSpace = 5, // more clusters than free plus what the clean-up frees
    ResourceCheckManifestDamaged = 6, // the old manifest has a line too long to read
    ResourceCheckCardError = 7, // the card did not answer a question of the check
} ResourceCheckResult;

// Reads the whole archive (opened for reading) once, and the old manifest. Logs the
// reason of a refusal at error level. Removes and writes nothing.
ResourceCheckResult update_task_check_resources(UpdateExecutorTask* task, TarArchive* archive);

#ifdef __cplusplus
}
#endif
