#pragma once
// The boot loader dialogue of the co-processor client as a state machine of its own:
// the text received so far and the dialogue state go in, the next actions come out.
// It knows nothing of the port, the timers or the event loop; the client performs
// the actions (sending, the rate switch, the progress report, stopping its loop). The
// Kermit sender is the one thing it drives itself: once the boot loader asks for the
// image, the received bytes are the receiver's packets and go straight to the sender,
// whose own functions send its packets and read the image.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kivo/core/string.h"
#include "system/updater/helpers/fkermit.h"
#include "system/updater/sl_updater/sl_updater.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    // Send `character` (after a pause of `pause_ms`), then log "<label>: <character>".
    SlUpdaterActionSend = 0,
    // Send the menu character of the baud throttle's rate, switch the port to that rate,
    // send "U" and let the port find the boot loader's new rate.
    SlUpdaterActionChangeBaudRate = 1,
    // The image has gone out: report the wait for the installation.
    SlUpdaterActionUploadComplete = 2,
    // The dialogue is over (the state says how it ended).
    SlUpdaterActionStop = 3,
} SlUpdaterActionType;

typedef struct {
    SlUpdaterActionType type;
    char character;
    uint8_t pause_ms;
    const char* label;
} SlUpdaterAction;

#define SL_UPDATER_STEP_ACTIONS_MAX 3

// The outcome of one step: its actions, to be performed in order, and whether the step
// is to be run again at once on the text left over (the boot loader may send its next
// text in the same burst as the one just matched).
typedef struct {
    uint8_t count;
    SlUpdaterAction actions[SL_UPDATER_STEP_ACTIONS_MAX];
    bool again;
} SlUpdaterStep;

typedef struct {
    Si917BootloaderState state;
    bool is_stack_image;
    uint8_t baud_throttle; // index into sl_updater_baudrate
    KivoString* rx; // received text not yet matched (any byte, NUL included)
    kermit_t* kermit; // the image's sender, bound to the link by the dialogue's owner
} SlUpdaterDialogue;

// A dialogue at its start (state Init, no text) over the given Kermit sender, which
// stays the caller's.
SlUpdaterDialogue* sl_updater_dialogue_alloc(kermit_t* kermit);
void sl_updater_dialogue_free(SlUpdaterDialogue* dialogue);

// Back to the start for a new run: state Init, no text, the sender reset.
void sl_updater_dialogue_reset(SlUpdaterDialogue* dialogue, bool is_stack_image, uint8_t baud_throttle);

// Appends a received burst. Text waiting for a match is cut back to its tail when it
// grows long (every awaited text is far shorter), except during the image transfer,
// where every byte is the receiver's.
void sl_updater_dialogue_receive(SlUpdaterDialogue* dialogue, const uint8_t* bytes, size_t count);

// One step on the received text; `step` receives the actions.
void sl_updater_dialogue_step(SlUpdaterDialogue* dialogue, SlUpdaterStep* step);

#ifdef __cplusplus
}
#endif
