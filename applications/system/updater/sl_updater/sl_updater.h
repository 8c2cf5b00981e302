#pragma once
// Client of the SiWx917 co-processor's ROM boot loader: resets the co-processor into
// its boot loader, walks its menus on USART2, raises the baud rate, sends one image
// with Kermit and waits for the installation verdict, all in an event loop of its
// own that runs on the calling thread during sl_updater_run.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    SL_UPDATER_PROGRESS_PHASE_UPLOADING = 0,
    SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL = 1,
} SlUpdaterProgressPhase;

typedef void (*SlUpdaterProgressCallback)(SlUpdaterProgressPhase phase, uint8_t percent, void* context);

typedef enum : uint8_t {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4, // never entered
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

// A rate of the boot loader's rate menu: the menu character and the rate.
typedef struct {
    const char* choice;
    uint32_t baudrate;
} SlUpdaterBaudeRate;

#define SL_UPDATER_BAUD_RATE_COUNT 6
// Indexed by the run's baud throttle: 921600, 460800, 230400, 115200, 38400, 9600.
extern const SlUpdaterBaudeRate sl_updater_baudrate[SL_UPDATER_BAUD_RATE_COUNT];

typedef struct SlUpdater SlUpdater;

SlUpdater* sl_updater_alloc(void);
void sl_updater_free(SlUpdater* updater);

// Must be set before sl_updater_run. The callback runs on the thread of the run.
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context);

// One attempt: true only when the boot loader reported a successful installation.
bool sl_updater_run(
    SlUpdater* updater,
    const char* firmware_path,
    bool is_stack_image,
    uint8_t install_timeout_seconds,
    uint8_t baud_throttle);

Si917BootloaderState sl_updater_get_state(const SlUpdater* updater);

// Maps the client's progress onto the update task's co-processor stages; `context`
// is the UpdateExecutorTask.
void update_task_sl_updater_progress_callback(SlUpdaterProgressPhase phase, uint8_t percent, void* context);

#ifdef __cplusplus
}
#endif
