#include "sl_updater_dialogue.h"

#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"

#define TAG "SlUpdater"

#define SL_UPDATER_KERMIT_TIMEOUT_S 2
#define SL_UPDATER_IMAGE_TYPE_PAUSE_MS 10
// Received text waiting for a match is cut back to its tail beyond this size; every
// awaited text is far shorter, so a chatty peer cannot use up the heap.
#define SL_UPDATER_RX_STRING_LIMIT 1024
#define SL_UPDATER_RX_STRING_KEEP 256

const SlUpdaterBaudeRate sl_updater_baudrate[SL_UPDATER_BAUD_RATE_COUNT] = {
    {"4", 921600},
    {"3", 460800},
    {"2", 230400},
    {"5", 115200},
    {"1", 38400},
    {"0", 9600},
};

SlUpdaterDialogue* sl_updater_dialogue_alloc(kermit_t* kermit) {
    kivo_check(kermit);
    SlUpdaterDialogue* dialogue = (SlUpdaterDialogue*)calloc(1, sizeof(SlUpdaterDialogue));
    dialogue->rx = kivo_string_alloc();
    dialogue->kermit = kermit;
    dialogue->state = Si917BootloaderStateInit;
    return dialogue;
}

void sl_updater_dialogue_free(SlUpdaterDialogue* dialogue) {
    kivo_check(dialogue);
    kivo_string_free(dialogue->rx);
    free(dialogue);
}

void sl_updater_dialogue_reset(SlUpdaterDialogue* dialogue, bool is_stack_image, uint8_t baud_throttle) {
    kivo_check(dialogue);
    kivo_check(baud_throttle < SL_UPDATER_BAUD_RATE_COUNT);
    dialogue->state = Si917BootloaderStateInit;
    dialogue->is_stack_image = is_stack_image;
    dialogue->baud_throttle = baud_throttle;
    kivo_string_reset(dialogue->rx);
    kermit_reset_state(dialogue->kermit);
}

void sl_updater_dialogue_receive(SlUpdaterDialogue* dialogue, const uint8_t* bytes, size_t count) {
    kivo_check(dialogue);
    kivo_check(bytes || count == 0);
    for(size_t i = 0; i < count; i++) kivo_string_push_back(dialogue->rx, (char)bytes[i]);
    size_t size = kivo_string_size(dialogue->rx);
    if(size > SL_UPDATER_RX_STRING_LIMIT && dialogue->state != Si917BootloaderStateKermitSend) {
        kivo_string_right(dialogue->rx, size - SL_UPDATER_RX_STRING_KEEP);
    }
}

static void step_add(SlUpdaterStep* step, SlUpdaterActionType type, char character, uint8_t pause_ms, const char* label) {
    kivo_assert(step->count < SL_UPDATER_STEP_ACTIONS_MAX);
    step->actions[step->count++] = SlUpdaterAction{type, character, pause_ms, label};
}

static void step_send(SlUpdaterStep* step, char character, const char* label) {
    step_add(step, SlUpdaterActionSend, character, 0, label);
}

static void step_stop(SlUpdaterStep* step) {
    step_add(step, SlUpdaterActionStop, 0, 0, nullptr);
}

// Where the received text holds `text`: the index just after its first occurrence, or
// 0 when it is not there.
static size_t rx_find(SlUpdaterDialogue* dialogue, const char* text) {
    const char* data = kivo_string_get_cstr(dialogue->rx);
    size_t size = kivo_string_size(dialogue->rx);
    size_t length = strlen(text);
    if(length == 0 || length > size) return 0;
    for(size_t i = 0; i + length <= size; i++) {
        if(data[i] == text[0] && memcmp(&data[i], text, length) == 0) return i + length;
    }
    return 0;
}

// A wait for a text: true when it has arrived. The received text up to the end of the
// match is then dropped; what came after it stays for the next wait.
static bool rx_wait(SlUpdaterDialogue* dialogue, const char* text) {
    size_t end = rx_find(dialogue, text);
    if(end == 0) return false;
    kivo_string_right(dialogue->rx, end);
    return true;
}

// The verdict of the installation, if it has arrived.
static void wait_install(SlUpdaterDialogue* dialogue, SlUpdaterStep* step) {
    if(rx_wait(dialogue, "Upgradation Successful")) {
        KIVO_LOG_W(TAG, "Install success");
        dialogue->state = Si917BootloaderStateInstallSuccess;
        step_stop(step);
    } else if(rx_wait(dialogue, "Upgradation Failed")) {
        KIVO_LOG_E(TAG, "Install failed");
        dialogue->state = Si917BootloaderStateInstallFail;
        step_stop(step);
    }
}

static void kermit_send(SlUpdaterDialogue* dialogue, SlUpdaterStep* step) {
    // The received bytes go to Kermit until the transfer is done. The boot loader may
    // follow the last acknowledgement at once with its verdict, in the same burst:
    // those bytes are its text, not Kermit's, and stay for the wait below.
    const uint8_t* data = (const uint8_t*)kivo_string_get_cstr(dialogue->rx);
    size_t size = kivo_string_size(dialogue->rx);
    size_t fed = 0;
    while(fed < size && kermit_is_active(dialogue->kermit)) {
        if(!kermit_feed_byte(dialogue->kermit, data[fed++])) {
            kivo_string_reset(dialogue->rx);
            KIVO_LOG_E(TAG, "Kermit error");
            step_stop(step);
            return;
        }
    }
    if(kermit_is_active(dialogue->kermit)) {
        kivo_string_reset(dialogue->rx);
        return;
    }
    kivo_string_right(dialogue->rx, fed);
    KIVO_LOG_I(TAG, "Kermit upload complete");
    step_add(step, SlUpdaterActionUploadComplete, 0, 0, nullptr);
    // The text left over, if any, is looked at in the next step, once the upload has
    // been reported.
    dialogue->state = Si917BootloaderStateWaitInstall;
}

static void handle_rx(SlUpdaterDialogue* dialogue, SlUpdaterStep* step) {
    const bool stack = dialogue->is_stack_image;
    switch(dialogue->state) {
    case Si917BootloaderStateInit:
        if(rx_wait(dialogue, "Enter 'U'")) {
            step_send(step, 'U', "Leader sent");
            dialogue->state = Si917BootloaderStateBoot;
        }
        break;
    case Si917BootloaderStateBoot:
        if(rx_wait(dialogue, "Change UART Baud Rate\r\n")) {
            step_send(step, 'b', "UART Baud Rate change request sent");
            dialogue->state = Si917BootloaderStateChangeBaudRate;
        }
        break;
    case Si917BootloaderStateChangeBaudRate:
        if(rx_wait(dialogue, "5 115200\r\n")) {
            step_add(step, SlUpdaterActionChangeBaudRate, 0, 0, nullptr);
            dialogue->state = Si917BootloaderStateChangeBaudRateNewLeader;
        }
        break;
    case Si917BootloaderStateChangeBaudRateNewLeader:
        // Acts on every burst, whatever it holds: the "U" lets the boot loader find
        // the new rate.
        step_send(step, 'U', "New Leader sent");
        if(rx_wait(dialogue, "Baud Rate was updated successfully!")) {
            KIVO_LOG_I(TAG, "BL baud rate set to %ld", (long)sl_updater_baudrate[dialogue->baud_throttle].baudrate);
            dialogue->state = Si917BootloaderStateSetImageType;
        }
        break;
    case Si917BootloaderStateSetImageType:
        if(rx_wait(dialogue, "Enter Next Command")) {
            step_add(step, SlUpdaterActionSend, stack ? 'B' : '4', SL_UPDATER_IMAGE_TYPE_PAUSE_MS, "Image type set to");
            dialogue->state = Si917BootloaderStateSetImageSlot;
        }
        break;
    case Si917BootloaderStateSetImageSlot:
        if(rx_wait(dialogue, stack ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)")) {
            step_send(step, stack ? '0' : '1', "Image slot set to");
            dialogue->state = Si917BootloaderStateKermitInit;
        }
        break;
    case Si917BootloaderStateKermitInit:
        if(rx_wait(dialogue, stack ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)")) {
            KIVO_LOG_W(TAG, "Kermit init");
            dialogue->state = Si917BootloaderStateKermitSend;
            // The Send-Init packet goes out through the sender's own functions.
            if(!kermit_start(dialogue->kermit, SL_UPDATER_KERMIT_TIMEOUT_S)) {
                KIVO_LOG_E(TAG, "Kermit error");
                step_stop(step);
            }
        }
        break;
    case Si917BootloaderStateKermitSend:
        kermit_send(dialogue, step);
        break;
    case Si917BootloaderStateWaitInstall:
        wait_install(dialogue, step);
        break;
    case Si917BootloaderStateInstallSuccess:
    case Si917BootloaderStateInstallFail:
        step_stop(step);
        break;
    default:
        KIVO_LOG_E(TAG, "Invalid state: %d", dialogue->state);
        step_stop(step);
        break;
    }
}

// Whether text left over after a step that moved the dialogue on is to be looked at
// at once rather than on the next burst: the boot loader may send its next text in
// the same burst as the one just matched, and then nothing until it gets an answer.
// The new-leader step acts on every burst (it sends "U"), not on text, and the end
// states wait for nothing.
static bool step_again(SlUpdaterDialogue* dialogue, Si917BootloaderState before, const SlUpdaterStep* step) {
    Si917BootloaderState now = dialogue->state;
    if(now == before || kivo_string_size(dialogue->rx) == 0) return false;
    for(uint8_t i = 0; i < step->count; i++) {
        if(step->actions[i].type == SlUpdaterActionStop) return false;
    }
    return now != Si917BootloaderStateChangeBaudRateNewLeader && now != Si917BootloaderStateInstallSuccess &&
           now != Si917BootloaderStateInstallFail;
}

void sl_updater_dialogue_step(SlUpdaterDialogue* dialogue, SlUpdaterStep* step) {
    kivo_check(dialogue);
    kivo_check(step);
    step->count = 0;
    Si917BootloaderState before = dialogue->state;
    handle_rx(dialogue, step);
    step->again = step_again(dialogue, before, step);
}
