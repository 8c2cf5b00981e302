#include "services/storage/storage_posix.h"

#include <stdlib.h>

#include "kivo/core/check.h"

// An ordered map kept as a sorted array of (descriptor, handle) pairs.
typedef struct {
    uint16_t descriptor;
    File* file;
} StoragePosixEntry;

struct StoragePosix {
    Storage* storage;
    StoragePosixEntry* entries;
    size_t count;
};

void storage_posix_api_init(Storage* app) {
    kivo_check(app);
    kivo_check(app->posix == NULL);
    StoragePosix* posix = (StoragePosix*)calloc(1, sizeof(StoragePosix));
    posix->storage = app;
    app->posix = posix;
}
