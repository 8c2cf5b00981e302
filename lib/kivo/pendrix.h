#pragma once
// Start-up of the system's services: the rows of the service table and of the
// start-up hook table, and the version banner.
#include "kivo/core/thread.h"
#include "version/version.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    PendrixInternalApplicationFlagDefault = 0,
    PendrixInternalApplicationFlagInsomniaSafe = 1, // carried in the table, not consulted
} PendrixInternalApplicationFlag;

// One row of the service table.
typedef struct {
    KivoThreadCallback app; // receives a null context and never returns
    const char* name; // thread name
    const char* appid; // application id given to the thread
    size_t stack_size;
    PendrixInternalApplicationFlag flags;
} PendrixInternalApplication;

typedef void (*PendrixInternalOnStartHookCallback)(void);

// One row of the start-up hook table.
typedef struct {
    PendrixInternalOnStartHookCallback callback;
    size_t stack_size;
} PendrixInternalOnStartHook;

// Logs the version block of `version`, or one line when there is none.
void pendrix_print_version(const char* target, const Version* version);
// Starts one service in a never-freed service thread.
void run_service(const PendrixInternalApplication* app);
// Runs one hook in a thread of its own that frees itself when done.
void run_startup_hook(const PendrixInternalOnStartHook* hook);

#ifdef __cplusplus
}
#endif
