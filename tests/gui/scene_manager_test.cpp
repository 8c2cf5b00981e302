// The scene manager: callback order on every move, the stack, the data blocks that
// outlive visits, and what an empty manager does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/gui/scene_manager.h"

namespace {

// Trace is the context handed to every scene callback. It holds the manager so callbacks can ask
// for the current id, plus the consume value that event callbacks return.
struct Trace {
    SceneManager* manager = nullptr;
    std::vector<std::string> calls;
    // The current id as each callback saw it.
    std::vector<uint32_t> current_seen;
    bool consume = true;
};

// One callback set is made per scene id. Each records its id, and enter and exit also record the
// current id as they see it.
template <int Id>
void on_enter(void* context) {
    Trace* t = static_cast<Trace*>(context);
    t->calls.push_back("enter" + std::to_string(Id));
    t->current_seen.push_back(scene_manager_get_current_scene_id(t->manager));
}

template <int Id>
void on_exit(void* context) {
    Trace* t = static_cast<Trace*>(context);
    t->calls.push_back("exit" + std::to_string(Id));
    t->current_seen.push_back(scene_manager_get_current_scene_id(t->manager));
}

template <int Id>
bool on_event(const SceneManagerEvent* event, void* context) {
    Trace* t = static_cast<Trace*>(context);
    // The event type is recorded along with the value, so "event1:0:5" means scene 1 got type 0
    // with value 5.
    t->calls.push_back("event" + std::to_string(Id) + ":" + std::to_string(event->type) + ":" +
                       std::to_string(event->event));
    return t->consume;
}

// The fourth field is the size of the scene's data block: 16 bytes for scene 0, none for scene 1
// (size 0), 4 bytes for scene 2.
const Scene scene0 = {on_enter<0>, on_exit<0>, on_event<0>, 16};
const Scene scene1 = {on_enter<1>, on_exit<1>, on_event<1>, 0};
const Scene scene2 = {on_enter<2>, on_exit<2>, on_event<2>, 4};
const SceneArray scenes = {&scene0, &scene1, &scene2};

class SceneManagerTest : public ::testing::Test {
protected:
    // The trace's manager is set after alloc returns, so alloc must not call any scene, which the
    // first test confirms.
    void SetUp() override { t.manager = scene_manager_alloc(&scenes, 3, &t); }
    // Tests that free the manager themselves set it to null, so it is not freed twice.
    void TearDown() override {
        if(t.manager) scene_manager_free(t.manager);
    }
    // take returns the calls made so far and clears the trace, so each step checks only its own
    // calls.
    std::vector<std::string> take() {
        std::vector<std::string> calls;
        calls.swap(t.calls);
        t.current_seen.clear();
        return calls;
    }
    Trace t;
};

using Calls = std::vector<std::string>;

// An empty manager reports UINT32_MAX as its current id, refuses replace, custom and previous, and
// runs no callbacks.
TEST_F(SceneManagerTest, FreshManagerIsEmptyAndCallsNothing) {
    EXPECT_EQ(scene_manager_get_current_scene_id(t.manager), UINT32_MAX);
    EXPECT_FALSE(scene_manager_replace_current_scene(t.manager, 1));
    EXPECT_FALSE(scene_manager_handle_custom_event(t.manager, 7));
    EXPECT_FALSE(scene_manager_previous_scene(t.manager));
    EXPECT_EQ(scene_manager_get_current_scene_id(t.manager), UINT32_MAX);
    EXPECT_TRUE(t.calls.empty());
    // Freeing an empty manager runs no exit.
    scene_manager_free(t.manager);
    t.manager = nullptr;
    EXPECT_TRUE(t.calls.empty());
}

// Each step: the move, then the calls it makes and the current id afterwards.
TEST_F(SceneManagerTest, MovesCallExitThenEnterInOrder) {
    struct Step {
        const char* what;
        void (*move)(SceneManager*);
        Calls calls;
        uint32_t current;
    };
    // Stack trace: next pushes, even a repeat of the current id, giving 0,2,2. Replace swaps the
    // top, giving 0,2,1. Previous pops to 0,2. Searching for 0 pops to 0. Every move runs the old
    // top's exit, then the new top's enter.
    const Step steps[] = {
        {"next 0", [](SceneManager* m) { scene_manager_next_scene(m, 0); }, {"enter0"}, 0},
        {"next 2", [](SceneManager* m) { scene_manager_next_scene(m, 2); }, {"exit0", "enter2"}, 2},
        {"next 2 again", [](SceneManager* m) { scene_manager_next_scene(m, 2); }, {"exit2", "enter2"}, 2},
        {"replace by 1",
         [](SceneManager* m) { EXPECT_TRUE(scene_manager_replace_current_scene(m, 1)); },
         {"exit2", "enter1"},
         1},
        {"replace by itself",
         [](SceneManager* m) { EXPECT_TRUE(scene_manager_replace_current_scene(m, 1)); },
         {"exit1", "enter1"},
         1},
        {"custom 5", [](SceneManager* m) { EXPECT_TRUE(scene_manager_handle_custom_event(m, 5)); }, {"event1:0:5"}, 1},
        {"previous", [](SceneManager* m) { EXPECT_TRUE(scene_manager_previous_scene(m)); }, {"exit1", "enter2"}, 2},
        {"back to 0",
         [](SceneManager* m) { EXPECT_TRUE(scene_manager_search_and_switch_to_previous_scene(m, 0)); },
         {"exit2", "enter0"},
         0},
    };
    for(const Step& step : steps) {
        step.move(t.manager);
        EXPECT_EQ(take(), step.calls) << step.what;
        EXPECT_EQ(scene_manager_get_current_scene_id(t.manager), step.current) << step.what;
    }
    // With a single scene on the stack, previous refuses and calls nothing.
    EXPECT_FALSE(scene_manager_previous_scene(t.manager));
    EXPECT_TRUE(take().empty());
}

// During an exit the old scene is still current; during an enter the new one is.
TEST_F(SceneManagerTest, CurrentSceneDuringCallbacks) {
    scene_manager_next_scene(t.manager, 0);
    t.current_seen.clear();
    scene_manager_replace_current_scene(t.manager, 2);
    EXPECT_EQ(t.current_seen, (std::vector<uint32_t>{0, 2}));
}

// handle_custom_event returns whatever the current scene's event callback returns.
TEST_F(SceneManagerTest, EventResultIsTheScenes) {
    scene_manager_next_scene(t.manager, 0);
    t.consume = false;
    EXPECT_FALSE(scene_manager_handle_custom_event(t.manager, 1));
    t.consume = true;
    EXPECT_TRUE(scene_manager_handle_custom_event(t.manager, 1));
}

// Scene 0's 16-byte block is zeroed on first entry. The same pointer and its contents survive
// leaving the scene and coming back. A scene with size 0 has no block.
TEST_F(SceneManagerTest, DataBlocksAreZeroedOnceAndKeptBetweenVisits) {
    scene_manager_next_scene(t.manager, 0);
    uint8_t* block = static_cast<uint8_t*>(scene_manager_get_scene_data(t.manager, 0));
    ASSERT_NE(block, nullptr);
    for(int i = 0; i < 16; i++) EXPECT_EQ(block[i], 0) << i;
    block[3] = 0xA5;
    scene_manager_next_scene(t.manager, 1);
    EXPECT_EQ(scene_manager_get_scene_data(t.manager, 1), nullptr); // no data
    scene_manager_replace_current_scene(t.manager, 0);
    EXPECT_EQ(scene_manager_get_scene_data(t.manager, 0), block);
    EXPECT_EQ(block[3], 0xA5);
}

// Freeing runs the exit of the top scene only (2), not of the scene 0 below it.
TEST_F(SceneManagerTest, FreeRunsTheCurrentExitOnce) {
    scene_manager_next_scene(t.manager, 0);
    scene_manager_next_scene(t.manager, 2);
    take();
    scene_manager_free(t.manager);
    t.manager = nullptr;
    EXPECT_EQ(t.calls, (Calls{"exit2"}));
}

} // namespace
