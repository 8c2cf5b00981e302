// Timers: periods, repeat counts, pause, resume, ready, deletion from a callback.
#include <vector>

#include "gfx_fixture.h"

namespace {

// Records the clock time of each run of a timer.
struct Runs {
    std::vector<uint32_t> at;
};

// The timer's user data must point to a Runs. Each call appends the fixture clock's time at that
// moment.
void record(PxTimer* t) { ((Runs*)px_timer_get_user_data(t))->at.push_back(GfxTest::now_ms); }

class TimerTest : public GfxTest {
protected:
    // Runs the handler every millisecond for ms milliseconds.
    void run_for(uint32_t ms) {
        // Advancing 1 ms before each handler call means a timer due at time t runs exactly at t,
        // which the exact times below rely on.
        for (uint32_t i = 0; i < ms; i++) {
            advance(1);
            px_timer_handler();
        }
    }
};

TEST_F(TimerTest, PeriodAndRepeatCount) {
    Runs every, twice;
    px_timer_create(record, 10, &every);
    PxTimer* limited = px_timer_create(record, 4, &twice);
    // A repeat count of 2 gives runs at 1004 and 1008 and no more.
    px_timer_set_repeat_count(limited, 2);
    run_for(30);
    // The first run at 1010 for a period of 10 shows that the clock stands at 1000 when the timers
    // are made.
    EXPECT_EQ(every.at, (std::vector<uint32_t>{1010, 1020, 1030}));
    EXPECT_EQ(twice.at, (std::vector<uint32_t>{1004, 1008}));  // then it deleted itself
}

TEST_F(TimerTest, PauseResumeReadyAndReset) {
    Runs runs;
    PxTimer* t = px_timer_create(record, 10, &runs);
    px_timer_pause(t);
    EXPECT_TRUE(px_timer_is_paused(t));
    run_for(25);
    EXPECT_TRUE(runs.at.empty());
    px_timer_resume(t);
    // The timer has been paused for 25 ms. Making it ready lets the next handler call run it at
    // once, at 1025.
    px_timer_ready(t);
    px_timer_handler();  // due at once
    EXPECT_EQ(runs.at, (std::vector<uint32_t>{1025}));
    run_for(5);
    // The reset at 1030 restarts the period from that time. The timer has not run by 1039 and then
    // runs at 1040.
    px_timer_reset(t);
    run_for(9);
    EXPECT_EQ(runs.at.size(), 1u);
    run_for(1);
    EXPECT_EQ(runs.at, (std::vector<uint32_t>{1025, 1040}));
    // The new period of 3 counts from the last run at 1040, so the next run is at 1043.
    px_timer_set_period(t, 3);
    run_for(3);
    EXPECT_EQ(runs.at.back(), 1043u);
    // A timer that never comes due on its own runs once when made ready.
    px_timer_set_period(t, UINT32_MAX);
    run_for(100);
    EXPECT_EQ(runs.at.size(), 3u);
    px_timer_ready(t);
    // The handler returns the time until the next timer is due. With only this timer left, and its
    // period at UINT32_MAX, it returns UINT32_MAX.
    EXPECT_EQ(px_timer_handler(), UINT32_MAX);
    EXPECT_EQ(runs.at.size(), 4u);
    run_for(100);
    EXPECT_EQ(runs.at.size(), 4u);
}

PxTimer* victim = nullptr;
// Deletes the timer in victim, then the calling timer itself. victim is cleared so a later call
// does not delete it twice.
void delete_other(PxTimer* t) {
    if (victim != nullptr) px_timer_delete(victim);
    victim = nullptr;
    px_timer_delete(t);  // and itself
}

TEST_F(TimerTest, ACallbackMayDeleteTimersAndTheHandlerTellsTheNextDue) {
    Runs runs;
    px_timer_create(delete_other, 5, nullptr);
    victim = px_timer_create(record, 5, &runs);
    Runs slow;
    px_timer_create(record, 50, &slow);
    // Right after creation, the next timer is due in 5 ms.
    EXPECT_EQ(px_timer_handler(), 5u);
    // At 5 ms delete_other, created first, runs and removes the record timer before that timer can
    // run, so runs stays empty.
    run_for(20);
    EXPECT_TRUE(runs.at.empty());
    // After 20 ms, only the 50 ms timer is left, with 50 - 20 = 30 ms to go.
    EXPECT_EQ(px_timer_handler(), 30u);  // only the slow one is left
}

TEST_F(TimerTest, TheDisplayRefreshTimerRendersEvery16Ms) {
    TestDisplay* d = add_display(8, 8, PxColorFormatL8);
    // The display's refresh timer carries the display itself as user data.
    EXPECT_EQ(px_timer_get_user_data(px_display_get_refresh_timer(d->display)), d->display);
    // The new screen is flushed once when the refresh timer first fires, at 16 ms and not before.
    // Adding a box flushes once more, and with nothing changed no more flushes follow.
    run_for(15);
    EXPECT_EQ(d->flushes, 0);
    run_for(1);
    EXPECT_EQ(d->flushes, 1);
    PxObj* box = px_obj_create(px_display_get_screen_active(d->display));
    px_obj_set_style_bg_opa(box, 255, 0);
    run_for(16);
    EXPECT_EQ(d->flushes, 2);
    run_for(32);
    EXPECT_EQ(d->flushes, 2);  // nothing changed
}

}  // namespace
