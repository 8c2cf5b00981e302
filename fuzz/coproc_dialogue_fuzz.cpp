// The co-processor client's boot loader dialogue fed with whatever comes back on the
// link: menus, prompts, noise, and the Kermit receiver's packets once the image is asked
// for. The first byte chooses the image kind, the rate and the image size; the rest
// arrives in bursts of varying size, each followed by the client's steps.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "kivo/core/string.h"
#include "system/updater/sl_updater/sl_updater_dialogue.h"

namespace {

struct Link {
    size_t image_left;
    uint8_t next_byte;
    size_t sent;
};

int32_t image_read(void* context, uint8_t* buffer, size_t length) {
    Link* link = static_cast<Link*>(context);
    size_t piece = link->image_left < length ? link->image_left : length;
    for(size_t i = 0; i < piece; i++) buffer[i] = link->next_byte++;
    link->image_left -= piece;
    return static_cast<int32_t>(piece);
}

int32_t link_send(void* context, const uint8_t*, size_t length) {
    static_cast<Link*>(context)->sent += length;
    return static_cast<int32_t>(length);
}

const kermit_io_t io = {image_read, link_send};

bool is_end(Si917BootloaderState state) {
    return state == Si917BootloaderStateInstallSuccess || state == Si917BootloaderStateInstallFail;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    fuzz_support::HeapBalance balance;
    const uint8_t setup = data[0];
    Link link = {static_cast<size_t>(setup >> 4) * 211, 0, 0};
    kermit_t* kermit = kermit_alloc(&io, &link);
    SlUpdaterDialogue* dialogue = sl_updater_dialogue_alloc(kermit);
    sl_updater_dialogue_reset(dialogue, setup & 1, static_cast<uint8_t>((setup >> 1) % SL_UPDATER_BAUD_RATE_COUNT));

    size_t position = 1;
    bool stopped = false;
    while(position < size && !stopped) {
        size_t burst = 1 + (position * 13 + size) % 97;
        if(burst > size - position) burst = size - position;
        sl_updater_dialogue_receive(dialogue, data + position, burst);
        position += burst;

        SlUpdaterStep step;
        unsigned steps = 0;
        do {
            const Si917BootloaderState before = dialogue->state;
            sl_updater_dialogue_step(dialogue, &step);
            // The dialogue only moves forwards, a step asks for at most its room, and
            // one burst can take the dialogue through each state once at most.
            if(dialogue->state < before || step.count > SL_UPDATER_STEP_ACTIONS_MAX) __builtin_trap();
            if(++steps > Si917BootloaderStateInstallFail + 1) __builtin_trap();
            for(uint8_t i = 0; i < step.count; i++) {
                const SlUpdaterAction& action = step.actions[i];
                if(action.type == SlUpdaterActionStop) stopped = true;
                if(action.type == SlUpdaterActionSend && action.label == nullptr) __builtin_trap();
            }
            // An end state is reached only with the stop that goes with it.
            if(is_end(dialogue->state) && !is_end(before) && !stopped) __builtin_trap();
        } while(step.again);
        // Outside the image transfer, received text waiting for a match stays bounded.
        if(dialogue->state != Si917BootloaderStateKermitSend && kivo_string_size(dialogue->rx) > 1024) __builtin_trap();
    }
    sl_updater_dialogue_free(dialogue);
    kermit_free(kermit);
    return 0;
}
