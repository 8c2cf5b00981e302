/*
 * Starts service threads and start-up hook threads, and logs a build's version block. run_service
 * gives each service row a core service thread named after the row, sets its application id, then
 * starts it. run_startup_hook runs a hook's callback in a plain thread; a state callback frees
 * that thread once it reports Stopped.
 */
#include "kivo/pendrix.h"

#include "kivo/kivo.h"

#define TAG "Pendrix"
#define TAG_STARTUP "SvcStartup"

void pendrix_print_version(const char* target, const Version* version) {
    if(version) {
        KIVO_LOG_I(
            TAG,
            "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
            target,
            version->version,
            version->build_date,
            version->git_hash,
            "0", // branches carry no number
            version->build_is_dirty ? " (dirty)" : "",
            version->git_branch);
    } else {
        // Used when the target has no version record.
        KIVO_LOG_I(TAG, "No build info for %s", target);
    }
}

void run_service(const PendrixInternalApplication* app) {
    kivo_check(app);
    KIVO_LOG_D(TAG_STARTUP, "Starting service %s", app->name);
    // The entry receives a null context; the thread is never freed here.
    KivoThread* thread = kivo_thread_alloc_service(app->name, (uint32_t)app->stack_size, app->app, nullptr);
    kivo_thread_set_appid(thread, app->appid);
    kivo_thread_start(thread);
}

static int32_t startup_hook_body(void* context) {
    const PendrixInternalOnStartHook* hook = (const PendrixInternalOnStartHook*)context;
    hook->callback();
    return 0;
}

// Frees the hook thread as soon as it stops, so a finished hook leaves no thread behind.
static void startup_hook_state_changed(KivoThread* thread, KivoThreadState state, void* context) {
    (void)context;
    kivo_assert(thread);
    if(state == KivoThreadStateStopped) kivo_thread_free(thread);
}

void run_startup_hook(const PendrixInternalOnStartHook* hook) {
    kivo_check(hook && hook->callback);
    // The hook row itself is the thread context, so the row must stay valid until the callback has
    // run.
    KivoThread* thread =
        kivo_thread_alloc_ex("Hook thread", (uint32_t)hook->stack_size, startup_hook_body, (void*)hook);
    kivo_thread_set_state_callback(thread, startup_hook_state_changed);
    kivo_thread_start(thread);
}
