/*
 * Models OCTOSPI1 in indirect write mode. Bytes from the data register or from a GPDMA block are
 * appended to one stream, whose end time grows by byte_ns for each byte. An end event then hands
 * the whole stream to the attached device once the last byte has left. The single Octospi state
 * holds the configuration, the stream, its end event, the DMA block being read with its snapshot,
 * and the violation record. GPDMA enable changes arrive through dma_changed, which
 * board_octospi_reset registers, so reset must run before a DMA block can start. Disabling,
 * aborting or a channel switched off cuts the stream at the byte on the wire.
 */
#include "models/board/board_octospi.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/sim_kernel.h"
#include "models/board/board_gpdma.h"

namespace {

// The part's own timing: it runs on whatever the processor masks (the interrupts it
// raises go through the interrupt controller at their own priority).
const SimKernelIrq kPartEvent = {0, 0, true};

struct Octospi {
    BoardOctospiConfig config{};
    bool enabled = false;
    BoardOctospiDevice device{};
    // The stream being clocked out.
    std::vector<uint8_t> stream;
    // Virtual times of the first byte and of the moment the last queued byte finishes.
    uint64_t stream_start_ns = 0;
    uint64_t stream_end_ns = 0;
    // Set when a DMA block's source changed during the read; passed with the stream and cleared at
    // delivery.
    bool stream_damaged = false;
    // The pending stream_ended event, cancelled and rescheduled whenever the stream grows.
    SimKernelEventId end_event = 0;
    // The DMA block being read.
    int dma_channel = -1;
    // Copy of the DMA block taken at its start; it is what gets streamed, and it is compared with
    // dma_source when the read completes.
    std::vector<uint8_t> dma_snapshot;
    const uint8_t* dma_source = nullptr;
    SimKernelEventId dma_event = 0;
    uint64_t bytes = 0;
    // Count of refused operations; last_violation keeps only the text of the newest.
    uint64_t violations = 0;
    std::string last_violation;
};

Octospi octo;

void violation(const std::string& text) {
    octo.violations++;
    octo.last_violation = text;
}

// Zero data lines count as one. Example: 4 lines and prescaler 1 give 2 clocks * 2 = 4 kernel
// clocks, which is 25 ns per byte at 160 MHz.
uint64_t byte_ns() {
    const uint64_t lines = octo.config.data_lines ? octo.config.data_lines : 1;
    const uint64_t clocks = 8 / lines;
    return clocks * (static_cast<uint64_t>(octo.config.prescaler) + 1) * 1000000000ULL / BOARD_OCTOSPI_KERNEL_CLOCK_HZ;
}

// The stream is swapped out before the callback runs, so a callback that writes more bytes starts
// a new stream instead of extending the one being handed over.
void deliver() {
    if(octo.end_event) sim_kernel_cancel(octo.end_event);
    octo.end_event = 0;
    if(octo.stream.empty()) return;
    std::vector<uint8_t> bytes;
    bytes.swap(octo.stream);
    const bool damaged = octo.stream_damaged;
    octo.stream_damaged = false;
    octo.bytes += bytes.size();
    if(octo.device.on_stream)
        octo.device.on_stream(octo.device.context, bytes.data(), bytes.size(), octo.stream_start_ns, byte_ns(),
                              octo.config.data_lines, damaged);
    // Keep the buffer's capacity for the next stream.
    bytes.clear();
    // The emptied buffer is put back only when the callback started no new stream.
    if(octo.stream.empty()) octo.stream.swap(bytes);
}

void stream_ended(void*) {
    octo.end_event = 0;
    deliver();
}

// Bytes that arrive before the stream's end follow on back to back. Example: an end at 1000 ns, 25
// ns per byte and 4 bytes written at 900 ns move the end to 1100 ns. Bytes that arrive later first
// deliver the old stream and start a new one at now.
void append(const uint8_t* data, size_t size) {
    const uint64_t now = sim_kernel_now_ns();
    if(octo.stream.empty() || octo.stream_end_ns < now) {
        deliver();
        octo.stream_start_ns = now;
        octo.stream_end_ns = now;
    }
    octo.stream.insert(octo.stream.end(), data, data + size);
    octo.stream_end_ns += size * byte_ns();
    if(octo.end_event) sim_kernel_cancel(octo.end_event);
    octo.end_event = sim_kernel_schedule_irq_ns(octo.stream_end_ns, stream_ended, nullptr, &kPartEvent);
}

// The channel is cleared before block_complete, so a callback that enables the next block can
// start it at once.
void dma_block_read(void*) {
    octo.dma_event = 0;
    if(octo.dma_channel < 0) return;
    const auto channel = static_cast<uint8_t>(octo.dma_channel);
    // The DMA read its source over the whole transfer: memory that changed meanwhile
    // would have gone out half old, half new.
    if(std::memcmp(octo.dma_snapshot.data(), octo.dma_source, octo.dma_snapshot.size()) != 0)
        octo.stream_damaged = true;
    octo.dma_channel = -1;
    board_gpdma_block_complete(channel);
}

// A block whose source is null or whose length is zero is ignored without a violation.
void try_start_dma(uint8_t channel) {
    const BoardGpdmaChannelConfig* config = board_gpdma_config(channel);
    if(!board_gpdma_fw_is_enabled(channel) || octo.dma_channel >= 0) return;
    if(!octo.enabled || !octo.config.dma_enable || octo.config.mode != BoardOctospiModeIndirectWrite) return;
    if(config->destination != BoardGpdmaTargetOctospi1Data) {
        violation("DMA on the OCTOSPI request writes elsewhere than the OCTOSPI data register");
        return;
    }
    if(!config->source || config->length == 0) return;
    octo.dma_channel = channel;
    octo.dma_source = config->source;
    octo.dma_snapshot.assign(config->source, config->source + config->length);
    append(octo.dma_snapshot.data(), octo.dma_snapshot.size());
    const uint64_t fifo_ns = BOARD_OCTOSPI_FIFO_BYTES * byte_ns();
    const uint64_t now = sim_kernel_now_ns();
    // Completion comes when the last byte enters the FIFO, which is the stream end minus the time
    // to drain the full FIFO, and never earlier than now. Example: 32 bytes at 25 ns drain in 800
    // ns, so a stream ending at 10,000 ns completes the block at 9,200 ns.
    const uint64_t read_done = std::max(now, octo.stream_end_ns > fifo_ns ? octo.stream_end_ns - fifo_ns : now);
    octo.dma_event = sim_kernel_schedule_irq_ns(read_done, dma_block_read, nullptr, &kPartEvent);
}

// The block is dropped without calling board_gpdma_block_complete.
void abort_dma() {
    if(octo.dma_event) sim_kernel_cancel(octo.dma_event);
    octo.dma_event = 0;
    octo.dma_channel = -1;
}

// Cuts the stream at the byte being clocked out now.
void cut_stream() {
    const uint64_t now = sim_kernel_now_ns();
    if(!octo.stream.empty() && octo.stream_end_ns > now) {
        // Only whole bytes are kept. Example: start 0, 25 ns per byte, now 110 ns: 4 bytes are
        // kept, and the fifth, in progress, is dropped.
        const uint64_t sent = (now - octo.stream_start_ns) / byte_ns();
        octo.stream.resize(std::min<uint64_t>(sent, octo.stream.size()));
    }
    deliver();
}

// Called by GPDMA when the enable state of a channel on the OCTOSPI request changes.
void dma_changed(void*, uint8_t channel) {
    if(board_gpdma_fw_is_enabled(channel)) {
        try_start_dma(channel);
    } else if(octo.dma_channel == channel) {
        abort_dma();
        cut_stream();
    }
}

} // namespace

void board_octospi_fw_configure(const BoardOctospiConfig* config) {
    // The new configuration is applied even when the violation is recorded.
    if(octo.enabled && !octo.stream.empty()) violation("OCTOSPI reconfigured while a transfer runs");
    octo.config = *config;
}

// Repeating the current state does nothing. Disabling cancels the DMA block and delivers the
// stream cut at now.
void board_octospi_fw_enable(bool enabled) {
    if(octo.enabled == enabled) return;
    if(!enabled) {
        abort_dma();
        cut_stream();
    }
    octo.enabled = enabled;
}

bool board_octospi_fw_is_enabled(void) {
    return octo.enabled;
}

// The checks run in this order, and only the first that fails is recorded.
void board_octospi_fw_write_data(uint8_t byte) {
    if(!octo.enabled) return violation("OCTOSPI data register written while the peripheral is disabled");
    if(octo.config.mode != BoardOctospiModeIndirectWrite)
        return violation("OCTOSPI data register written outside indirect write mode");
    if(octo.config.instruction_lines || octo.config.address_lines || octo.config.alternate_lines ||
       octo.config.dummy_cycles)
        return violation("OCTOSPI configured with phases other than data");
    if(octo.config.data_lines == 0) return violation("OCTOSPI has no data phase");
    if(octo.dma_channel >= 0) return violation("OCTOSPI data register written while a DMA block streams");
    append(&byte, 1);
}

// Busy until the last byte's end time, even though delivery waits for the end event.
bool board_octospi_fw_busy(void) {
    return !octo.stream.empty() && octo.stream_end_ns > sim_kernel_now_ns();
}

void board_octospi_fw_abort(void) {
    abort_dma();
    cut_stream();
}

void board_octospi_attach(const BoardOctospiDevice* device) {
    octo.device = device ? *device : BoardOctospiDevice{};
}

BoardOctospiConfig board_octospi_config(void) {
    return octo.config;
}

uint64_t board_octospi_byte_count(void) {
    return octo.bytes;
}

uint64_t board_octospi_violation_count(void) {
    return octo.violations;
}

const char* board_octospi_last_violation(void) {
    return octo.last_violation.c_str();
}

void board_octospi_reset(void) {
    octo = Octospi();
    // The descriptor is static, so the pointer handed to GPDMA stays valid.
    static const BoardGpdmaPeripheral peripheral = {dma_changed, nullptr};
    board_gpdma_attach_peripheral(BoardGpdmaRequestOctospi1, &peripheral);
}
