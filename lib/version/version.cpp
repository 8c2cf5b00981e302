/*
 * Holds the build's version record as one constant and reads its fields. Every getter except the
 * dirty flag and the branch number falls back to that record when given null.
 */
#include "version/version.h"

#include "version_info.h" // generated at build time from the source tree

static const Version version = {
    .magic = VERSION_MAGIC,
    .major = 1,
    .minor = 1,
    .git_hash = VERSION_GIT_HASH,
    .git_branch = VERSION_GIT_BRANCH,
    .build_date = VERSION_BUILD_DATE,
    .version = "r629 (RAM)",
    .target = PENDRIX_HW_TARGET,
    .build_is_dirty = VERSION_BUILD_DIRTY,
    .firmware_origin = "Official",
    .git_origin = VERSION_GIT_ORIGIN,
};

const Version* version_get(void) {
    return &version;
}

static const Version* record_or_own(const Version* v) {
    return v ? v : &version;
}

const char* version_get_githash(const Version* v) {
    return record_or_own(v)->git_hash;
}

const char* version_get_gitbranch(const Version* v) {
    return record_or_own(v)->git_branch;
}

// Ignores its argument and returns the same literal for any record.
const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return "0";
}

const char* version_get_builddate(const Version* v) {
    return record_or_own(v)->build_date;
}

const char* version_get_version(const Version* v) {
    return record_or_own(v)->version;
}

uint8_t version_get_target(const Version* v) {
    return record_or_own(v)->target;
}

bool version_get_dirty_flag(const Version* v) {
    // Unlike the other getters, null does not fall back to the build's own record, so reading the
    // build's own dirty flag needs version_get().
    return v ? v->build_is_dirty : false;
}

const char* version_get_firmware_origin(const Version* v) {
    return record_or_own(v)->firmware_origin;
}

const char* version_get_git_origin(const Version* v) {
    return record_or_own(v)->git_origin;
}
