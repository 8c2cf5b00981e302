#pragma once
// The build's version record, compiled into the image.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VERSION_MAGIC 0xBE40u

typedef struct {
    uint16_t magic;
    uint8_t major;
    uint8_t minor;
    const char* git_hash; // abbreviated commit hash, 8 lower-case hexadecimal digits
    const char* git_branch;
    const char* build_date; // YYYY-MM-DD
    const char* version; // version label
    uint8_t target; // hardware target number
    bool build_is_dirty; // built from a tree with uncommitted changes
    const char* firmware_origin;
    const char* git_origin; // address of the source repository
} Version;

// The build's own record.
const Version* version_get(void);

// Each getter takes a record or null; null gives the build's own value.
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
// Always "0": branches carry no number in this project.
const char* version_get_gitbranchnum(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
// False for null.
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);

#ifdef __cplusplus
}
#endif
