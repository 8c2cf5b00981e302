/*
 * Private state of the back display service: the bits for its event loop, and two panel frames
 * that are swapped between the converting caller and the service thread.
 */
#pragma once
#include "kivo/core/event_loop.h"
#include "kivo/core/mutex.h"
#include "services/back_display/back_display.h"

/* Each value is a single bit, so several pending events can arrive OR-ed together in one
   callback's mask. */
typedef enum : uint32_t {
    BackDisplayEventDraw = 1,
    BackDisplayEventTearing = 2,
    BackDisplayEventUpdateContrast = 4,
    BackDisplayEventUpdateSleep = 16,
} BackDisplayEvent;

#define BACK_DISPLAY_DEFAULT_CONTRAST 25U

struct BackDisplaySrv {
    KivoEventLoop* event_loop;
    uint8_t data[2][BACK_DISPLAY_PANEL_FRAME_SIZE];
    KivoMutex* buffers_mutex;
    uint8_t* send_buffer;
    uint8_t* draw_buffer;
    bool dirty;
    KivoMutex* property_mutex;
    uint8_t sensor_contrast;
    size_t sleep_holders;
};

BackDisplaySrv* back_display_alloc(void);
void back_display_event_callback(uint32_t events, void* context);
void back_display_tearing_callback(void* context);
