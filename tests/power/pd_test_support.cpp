/*
 * Runs the USB PD sink under hal_run against a source model and collects what it reports, the
 * frames it sent and the model's findings. pd_run points the shared reports pointer at its result,
 * then the body attaches the source, allocates the sink and an event loop that serves the sink's
 * queue, and arms one-shot timers for each step, the optional start and the stop at end_ms. When
 * the loop returns, the sink's capabilities are read and the source is detached. pd_sink_frames
 * and pd_findings_text only read the source model after a run.
 */
#include "pd_test_support.h"

#include "tests/hal/hal_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/kivo.h"
#include "services/power/power_service/power.h"

namespace {

// Non-null only while pd_run runs; power_on_usb_pd_update crashes on any report outside a run.
std::vector<PdReport>* reports = nullptr;

// Bundles a step with the sink and source so that one C callback can serve every step timer.
struct StepContext {
    const PdStep* step;
    PowerUsbPd* pd;
    pendrix::usb::UsbSourceModel* source;
};

void step_callback(void* context) {
    auto* step = static_cast<StepContext*>(context);
    step->step->action(step->pd, *step->source);
}

void start_callback(void* context) {
    power_usb_pd_start(static_cast<PowerUsbPd*>(context));
}

void stop_callback(void* context) {
    kivo_event_loop_stop(static_cast<KivoEventLoop*>(context));
}

} // namespace

// The power service's entry for the sink's reports.
extern "C" void power_on_usb_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    if(!power || !reports) __kivo_crash_implementation(KIVO_ASSERT_MESSAGE_CODE);
    reports->push_back({sim_kernel_now_us(), voltage, current});
}

PdRunResult pd_run(
    pendrix::usb::UsbSourceModel& source,
    uint32_t start_ms,
    uint32_t end_ms,
    const std::vector<PdStep>& steps) {
    PdRunResult result;
    reports = &result.reports;
    HalRunOptions options;
    options.full_init = true;
    // The limit is end_ms plus a 10000 ms margin, in microseconds: end_ms 4000 gives 14000000 µs,
    // so the stop timer normally ends the loop first.
    options.run_limit_us = (static_cast<uint64_t>(end_ms) + 10000) * 1000;
    auto body = [&]() {
        kivo_log_set_level(KivoLogLevelDebug);
        source.attach();
        // Static storage keeps the record's address valid after the body returns.
        static int power_placeholder;
        kivo_record_create(RECORD_POWER, &power_placeholder);
        KivoEventLoop* loop = kivo_event_loop_alloc();
        KivoMessageQueue* queue = nullptr;
        PowerUsbPd* pd = power_usb_pd_alloc(&queue);
        kivo_event_loop_subscribe_message_queue(loop, queue, KivoEventLoopEventIn, power_usb_pd_msg_handler, pd);
        // Sized once and never grown, so each &contexts[i] handed to a timer stays valid while the
        // loop runs.
        std::vector<StepContext> contexts(steps.size());
        for(size_t i = 0; i < steps.size(); i++) {
            contexts[i] = StepContext{&steps[i], pd, &source};
            KivoEventLoopTimer* timer =
                kivo_event_loop_timer_alloc(loop, step_callback, KivoEventLoopTimerTypeOnce, &contexts[i]);
            kivo_event_loop_timer_start(timer, steps[i].at_ms);
        }
        if(start_ms) {
            KivoEventLoopTimer* timer =
                kivo_event_loop_timer_alloc(loop, start_callback, KivoEventLoopTimerTypeOnce, pd);
            kivo_event_loop_timer_start(timer, start_ms);
        }
        KivoEventLoopTimer* stop = kivo_event_loop_timer_alloc(loop, stop_callback, KivoEventLoopTimerTypeOnce, loop);
        kivo_event_loop_timer_start(stop, end_ms);
        kivo_event_loop_run(loop);
        // Read after the loop stops, so the capabilities are those at end_ms.
        power_usb_pd_get_capabilities(pd, &result.caps);
        source.detach();
    };
    const HalRunResult run = hal_run(body, options);
    result.status = run.status;
    result.log = run.log;
    // Cleared so that a later update outside a run crashes instead of writing into this result.
    reports = nullptr;
    return result;
}

std::vector<pendrix::usb::UsbSourceFrame> pd_sink_frames(
    const pendrix::usb::UsbSourceModel& source,
    bool with_good_crc) {
    std::vector<pendrix::usb::UsbSourceFrame> frames;
    for(const auto& frame : source.transcript()) {
        if(!frame.from_sink) continue;
        // Drops GoodCRC, which is message type 1 with no data objects; hard-reset frames are
        // always kept.
        if(!with_good_crc && !frame.hard_reset && (frame.header & 0x1F) == 1 && ((frame.header >> 12) & 7) == 0)
            continue;
        frames.push_back(frame);
    }
    return frames;
}

std::string pd_findings_text(const pendrix::usb::UsbSourceModel& source) {
    std::string text;
    for(const auto& finding : source.findings())
        text += std::to_string(finding.time_us / 1000) + " ms: " + finding.text + "\n";
    return text;
}
