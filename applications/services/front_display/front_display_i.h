#pragma once
// The front display service's object and messages.
#include "kivo/core/event_flag.h"
#include "kivo/core/event_loop.h"
#include "kivo/core/message_queue.h"
#include "services/front_display/front_display.h"
#include "services/power/power_service/power.h"

#ifdef __cplusplus
extern "C" {
#endif

// A per-request event flag on which the caller waits (bit 0: done).
typedef KivoEventFlag* KivoApiLock;
#define FRONT_DISPLAY_API_LOCK_DONE 1u

#define FRONT_DISPLAY_QUEUE_LENGTH 8U
#define FRONT_DISPLAY_RAMP_PERIOD_MS 16U
#define FRONT_DISPLAY_RAMP_STEPS 12U
#define FRONT_DISPLAY_POWER_SETTLE_MS 50U
#define FRONT_DISPLAY_START_SETTLE_MS 5U

typedef enum : uint32_t {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeBlanking = 3,
    FrontDisplayMessageTypeOn = 4,
    FrontDisplayMessageTypeOff = 5,
} FrontDisplayMessageType;

// 12 bytes on the device (32-bit pointers).
typedef struct {
    KivoApiLock api_lock; // set to bit 0 once handled, or null
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame_buffer;
        uint8_t brightness;
        bool is_blanked;
    };
} FrontDisplayMessage;

struct FrontDisplaySrv {
    Power* power;
    KivoEventLoop* event_loop;
    KivoEventLoopTimer* transition_timer;
    KivoMessageQueue* message_queue;
    bool enabled; // driver and scan are running
    bool send_in_progress; // a frame upload is under way
    bool need_update; // the last frame must be (re)sent when possible
    bool is_blanked; // blanking requested (fade to black)
    uint8_t last_frame[FRONT_DISPLAY_FRAME_SIZE];
    uint8_t brightness_override; // target brightness, percent
    uint8_t brightness_current; // brightness during a ramp, percent
};

FrontDisplaySrv* front_display_alloc(void);
// The brightness frames are encoded with: the ramp's value while blanked, else the target.
uint8_t front_display_get_brightness(FrontDisplaySrv* instance);

#ifdef __cplusplus
}
#endif
