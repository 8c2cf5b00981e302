#pragma once
// The record registry: services publish their object under a short name and any
// thread opens it by name, waiting until it has been published.
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

// Creates the registry. Called once by kivo_init before the scheduler starts.
void kivo_record_init(void);
// Publishes `data` under `name`; a name can be created only once.
void kivo_record_create(const char* name, void* data);
// Returns the object published under `name`, waiting without limit until it exists.
void* kivo_record_open(const char* name);
// Releases one holder of `name`; the object stays published.
void kivo_record_close(const char* name);
// Number of opens minus closes of `name` (0 for a name never seen).
uint32_t kivo_record_get_holders_count(const char* name);

#ifdef __cplusplus
}
#endif
