// The platform side: file-system drivers, images from files, the OS interface with
// the render thread, allocation hooks, checks, the log, fonts and UTF-8.
#include <string.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gfx_fixture.h"

namespace {

// ---------------------------------------------------------------- file system

struct MemFile {
    // path is the key into MemFs::files; pos is the read offset.
    std::string path;
    size_t pos = 0;
};

// opened records every path given to mem_open, found or not. open_handles is successful opens
// minus closes, and TearDown expects it back at 0.
struct MemFs {
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> opened;
    int open_handles = 0;
};

MemFs* fs_of(PxFsDriver* drv) { return (MemFs*)drv->user_data; }

void* mem_open(PxFsDriver* drv, const char* path, PxFsMode) {
    // Logged before the existence check, so failed opens appear in opened too.
    fs_of(drv)->opened.push_back(path);
    // Returning nullptr for a missing file is what the library reports as PxFsResultNotFound.
    if (fs_of(drv)->files.count(path) == 0) return nullptr;
    fs_of(drv)->open_handles++;
    return new MemFile{path, 0};
}
PxFsResult mem_close(PxFsDriver* drv, void* file) {
    fs_of(drv)->open_handles--;
    delete (MemFile*)file;
    return PxFsResultOk;
}
PxFsResult mem_read(PxFsDriver* drv, void* file, void* buf, uint32_t count, uint32_t* read) {
    MemFile* f = (MemFile*)file;
    const std::vector<uint8_t>& data = fs_of(drv)->files[f->path];
    // Clamps the count to the bytes left, and to 0 when pos is past the end. Example: a 4-byte
    // file at pos 2 with count 8 gives n = 2.
    size_t n = std::min<size_t>(count, data.size() - std::min(f->pos, data.size()));
    memcpy(buf, data.data() + f->pos, n);
    f->pos += n;
    *read = (uint32_t)n;
    return PxFsResultOk;
}
PxFsResult mem_seek(PxFsDriver* drv, void* file, uint32_t pos, PxFsWhence whence) {
    MemFile* f = (MemFile*)file;
    size_t size = fs_of(drv)->files[f->path].size();
    // For SeekEnd, pos counts back from the end and stops at 0. Example: size 4, pos 10 gives 0.
    // SeekCur adds pos to the current offset.
    f->pos = whence == PxFsSeekSet ? pos : whence == PxFsSeekCur ? f->pos + pos : (size >= pos ? size - pos : 0);
    return PxFsResultOk;
}
PxFsResult mem_tell(PxFsDriver*, void* file, uint32_t* pos) {
    *pos = (uint32_t)((MemFile*)file)->pos;
    return PxFsResultOk;
}

std::vector<uint8_t> image_file(uint8_t cf, uint16_t w, uint16_t h, const std::vector<uint8_t>& data) {
    // The header holds the magic, the colour format and two zero bytes, then width and height as
    // little-endian 16-bit values and four zero bytes; the pixel data follows.
    std::vector<uint8_t> out = {PX_IMAGE_MAGIC, cf, 0, 0, (uint8_t)w, (uint8_t)(w >> 8), (uint8_t)h,
                                (uint8_t)(h >> 8), 0, 0, 0, 0};
    for (uint8_t b : data) out.push_back(b);
    return out;
}

class FsTest : public GfxTest {
protected:
    // Registers the driver as letter C and makes C the default, so paths without a letter also
    // reach it.
    void SetUp() override {
        GfxTest::SetUp();
        drv.letter = 'C';
        drv.user_data = &fs;
        drv.open = mem_open;
        drv.close = mem_close;
        drv.read = mem_read;
        drv.seek = mem_seek;
        drv.tell = mem_tell;
        px_fs_drv_register(&drv);
        px_fs_set_default_letter('C');
    }
    void TearDown() override {
        GfxTest::TearDown();
        // Checked after GfxTest::TearDown, so files the library opened, such as image sources,
        // must be closed by then too.
        EXPECT_EQ(fs.open_handles, 0);
    }
    MemFs fs;
    PxFsDriver drv{};
};

TEST_F(FsTest, PathsReachTheDriverOfTheirLetterWithoutIt) {
    fs.files["/ext/a.bin"] = {1, 2, 3, 4};
    PxFsFile f;
    ASSERT_EQ(px_fs_open(&f, "/ext/a.bin", PxFsModeRead), PxFsResultOk);
    px_fs_close(&f);
    ASSERT_EQ(px_fs_open(&f, "C:/ext/a.bin", PxFsModeRead), PxFsResultOk);
    // Seek from the end past the start lands at 0.
    uint32_t pos = 99;
    EXPECT_EQ(px_fs_seek(&f, 10, PxFsSeekEnd), PxFsResultOk);
    EXPECT_EQ(px_fs_tell(&f, &pos), PxFsResultOk);
    EXPECT_EQ(pos, 0u);
    uint8_t buf[8];
    uint32_t got = 0;
    px_fs_seek(&f, 1, PxFsSeekSet);
    // Set to 1 and then forward 1 gives offset 2, so an 8-byte read returns the last two bytes,
    // starting with 3.
    px_fs_seek(&f, 1, PxFsSeekCur);
    EXPECT_EQ(px_fs_read(&f, buf, sizeof(buf), &got), PxFsResultOk);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buf[0], 3);
    px_fs_close(&f);
    // The driver sees the path without its "C:" prefix in both opens.
    EXPECT_EQ(fs.opened, (std::vector<std::string>{"/ext/a.bin", "/ext/a.bin"}));
    // No driver is registered for D, so the open fails before any driver is called.
    EXPECT_EQ(px_fs_open(&f, "D:/ext/a.bin", PxFsModeRead), PxFsResultNotFound);
    EXPECT_EQ(px_fs_open(&f, "/ext/missing", PxFsModeRead), PxFsResultNotFound);
    PxFsDir dir;
    // The driver sets no directory callbacks.
    EXPECT_EQ(px_fs_dir_open(&dir, "/ext"), PxFsResultNotFound);  // this driver has no directories
}

TEST_F(FsTest, ImagesLoadFromFilesAndAMissingOrBadFileLeavesNoSource) {
    // A 3 x 2 L8 picture, and the same bytes with a broken magic.
    fs.files["/img/ramp.bin"] = image_file(PxColorFormatL8, 3, 2, {0, 100, 200, 50, 150, 250});
    std::vector<uint8_t> bad = fs.files["/img/ramp.bin"];
    bad[0] = 0x20;
    fs.files["/img/bad.bin"] = bad;
    // RGB888 at 3 x 2 needs 18 data bytes, but only 3 are given.
    fs.files["/img/short.bin"] = image_file(PxColorFormatRgb888, 3, 2, {1, 2, 3});
    TestDisplay* d = add_display(6, 3, PxColorFormatL8);
    PxObj* image = px_image_create(px_display_get_screen_active(d->display));
    px_image_set_src(image, "/img/ramp.bin");
    ASSERT_NE(px_image_get_src(image), nullptr);
    EXPECT_STREQ((const char*)px_image_get_src(image), "/img/ramp.bin");
    refresh(d);
    EXPECT_EQ(px_obj_get_width(image), 3);
    // (2,1) is the last pixel of the second row, 250.
    EXPECT_EQ(l8_at(d, 2, 1), 250);
    // Indexed: a 2 x 2 checker of a transparent and a grey (0x60) palette entry.
    fs.files["/img/checker.bin"] = image_file(PxColorFormatI1, 2, 2, {0, 0, 0, 0, 0x60, 0x60, 0x60, 0xff, 0x40, 0x80});
    px_image_set_src(image, "C:/img/checker.bin");
    EXPECT_STREQ((const char*)px_image_get_src(image), "C:/img/checker.bin");
    refresh(d);
    // The transparent squares show the black screen background.
    EXPECT_EQ(l8_at(d, 0, 0), 0);
    EXPECT_EQ(l8_at(d, 1, 0), 0x60);
    EXPECT_EQ(l8_at(d, 0, 1), 0x60);
    EXPECT_EQ(l8_at(d, 1, 1), 0);
    EXPECT_EQ(l8_at(d, 2, 1), 0);  // the old, wider picture is gone
    // A missing file, a bad magic and short data each leave no source.
    for (const char* path : {"/img/none.bin", "/img/bad.bin", "/img/short.bin"}) {
        px_image_set_src(image, path);
        EXPECT_EQ(px_image_get_src(image), nullptr) << path;
    }
    refresh(d);
    // With no source the image shrinks to 0 wide and nothing of it is drawn.
    EXPECT_EQ(px_obj_get_width(image), 0);
    EXPECT_EQ(l8_at(d, 2, 1), 0);
}

// ---------------------------------------------------------------- OS interface

struct Sync {
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
};

// Points at the test's vector, so t_init can start real threads; thread_names records each
// requested name.
std::vector<std::thread>* threads = nullptr;
std::vector<std::string> thread_names;
// Counts how many m_lock calls are held without a matching unlock, across all mutexes.
int lock_depth = 0;

// Starts a real thread running cb(user) at once; the priority and stack size are ignored.
PxResult t_init(PxThread* t, const char* name, PxThreadPrio, void (*cb)(void*), size_t, void* user) {
    thread_names.push_back(name);
    threads->emplace_back(cb, user);
    t->handle = &threads->back();
    return PxResultOk;
}
PxResult t_delete(PxThread*) { return PxResultOk; }
PxResult m_init(PxMutex* m) {
    m->handle = new std::mutex;
    return PxResultOk;
}
PxResult m_lock(PxMutex* m) {
    ((std::mutex*)m->handle)->lock();
    lock_depth++;
    return PxResultOk;
}
PxResult m_unlock(PxMutex* m) {
    lock_depth--;
    ((std::mutex*)m->handle)->unlock();
    return PxResultOk;
}
PxResult m_delete(PxMutex* m) {
    delete (std::mutex*)m->handle;
    return PxResultOk;
}
// A signal given with nobody waiting is kept for the next wait, once.
PxResult s_init(PxThreadSync* s) {
    s->handle = new Sync;
    return PxResultOk;
}
PxResult s_wait(PxThreadSync* s) {
    Sync* sync = (Sync*)s->handle;
    std::unique_lock<std::mutex> lock(sync->m);
    // The predicate covers both a signal that came before the wait and spurious wake-ups. Clearing
    // the flag afterwards makes one signal release only one wait.
    sync->cv.wait(lock, [&] { return sync->flag; });
    sync->flag = false;
    return PxResultOk;
}
PxResult s_signal(PxThreadSync* s) {
    Sync* sync = (Sync*)s->handle;
    std::lock_guard<std::mutex> lock(sync->m);
    sync->flag = true;
    sync->cv.notify_one();
    return PxResultOk;
}
PxResult s_delete(PxThreadSync* s) {
    delete (Sync*)s->handle;
    return PxResultOk;
}

const PxOs kThreadOs = {t_init, t_delete, m_init, m_lock, m_unlock, m_delete, s_init, s_wait, s_signal, s_delete};

std::thread::id flush_thread;
std::thread::id draw_thread;

// Confirms the flush at once and records which thread called it.
void thread_flush(PxDisplay* d, const PxArea*, uint8_t*) {
    flush_thread = std::this_thread::get_id();
    px_display_flush_ready(d);
}

void draw_probe(PxObj*, PxDrawCtx*) { draw_thread = std::this_thread::get_id(); }
// Defaults to 4 x 4 and records the thread that runs its draw callback.
const PxClass kProbe = {"probe", &px_obj_class, 0, 4, 4, false, nullptr, nullptr, nullptr, draw_probe, nullptr};

TEST(PlatformTest, TheRenderThreadDrawsWhileTheRefreshingThreadWaitsAndFlushes) {
    std::vector<std::thread> started;
    threads = &started;
    thread_names.clear();
    px_init(&kThreadOs);
    std::vector<uint8_t> buf(16 * 8);
    PxDisplay* d = px_display_create(16, 8);
    // Creating a second display starts no second thread; the check below finds only one name.
    px_display_create(4, 4);  // one render thread serves every display
    px_display_set_color_format(d, PxColorFormatL8);
    px_display_set_buffers(d, buf.data(), nullptr, (uint32_t)buf.size(), PxRenderModeDirect);
    px_display_set_flush_cb(d, thread_flush);
    EXPECT_EQ(thread_names, (std::vector<std::string>{"swdraw"}));
    PxObj* box = px_obj_create_of(&kProbe, px_display_get_screen_active(d));
    px_obj_set_style_bg_opa(box, 255, 0);
    // The flush runs on the calling thread, while drawing runs on the single started thread.
    px_display_refresh_now(d);
    EXPECT_EQ(flush_thread, std::this_thread::get_id());
    EXPECT_NE(draw_thread, std::this_thread::get_id());
    EXPECT_EQ(draw_thread, started[0].get_id());
    EXPECT_EQ(buf[0], 0xff);  // the white box drawn by that thread
    // The box covers x = 0..3 of the first row, so byte 4 is outside it.
    EXPECT_EQ(buf[4], 0);
    // The global lock is the interface's mutex; timers run under it.
    px_lock();
    EXPECT_EQ(lock_depth, 1);
    px_unlock();
    static int depth_in_timer;
    // px_timer_ready makes the 1000 ms timer due on the next handler call.
    px_timer_ready(px_timer_create([](PxTimer*) { depth_in_timer = lock_depth; }, 1000, nullptr));
    px_timer_handler();
    EXPECT_EQ(depth_in_timer, 1);
    px_deinit();
    // px_deinit must have ended the render thread; otherwise join would block.
    for (std::thread& t : started) t.join();  // the render thread returned on its own
    threads = nullptr;
    EXPECT_EQ(px_mem_used(), 0u);
}

// ---------------------------------------------------------------- allocation, checks, log

size_t hook_blocks = 0;
// hook_blocks counts live blocks: allocs and reallocs of null add one, and frees of non-null
// remove one.
void* count_alloc(size_t n) {
    hook_blocks++;
    return malloc(n);
}
void* count_realloc(void* p, size_t n) {
    if (p == nullptr) hook_blocks++;
    return realloc(p, n);
}
void count_free(void* p) {
    if (p != nullptr) hook_blocks--;
    free(p);
}

TEST(PlatformTest, EveryAllocationGoesThroughTheHooks) {
    px_set_mem_hooks(count_alloc, count_realloc, count_free);
    px_init(nullptr);
    PxDisplay* d = px_display_create(8, 8);
    px_label_set_text(px_label_create(px_display_get_screen_active(d)), "HELLO");
    // The display, screen and label need more than five live blocks.
    EXPECT_GT(hook_blocks, 5u);
    EXPECT_GT(px_mem_used(), 0u);
    px_deinit();
    EXPECT_EQ(hook_blocks, 0u);
    EXPECT_EQ(px_mem_used(), 0u);
    // The default hooks are restored for later tests.
    px_set_mem_hooks(malloc, realloc, free);
}

// A device heap that a reset wipes: blocks from a bump arena, never freed one by one.
alignas(16) uint8_t arena[64 * 1024];
size_t arena_used = 0;
void* arena_alloc(size_t n) {
    // Rounds up to a multiple of 16, so 5 becomes 16 and 17 becomes 32; each block keeps the
    // arena's 16-byte alignment.
    n = (n + 15) & ~size_t(15);
    // Returns nullptr once the 64 KiB arena cannot fit the block.
    if (arena_used + n > sizeof(arena)) return nullptr;
    void* p = arena + arena_used;
    arena_used += n;
    return p;
}
void* arena_realloc(void* p, size_t n) {
    void* q = arena_alloc(n);
    if (p != nullptr && q != nullptr) memcpy(q, p, n);  // the arena's blocks are never shorter than n here
    return q;
}
void arena_free(void*) {}

TEST(PlatformTest, AbandoningTheLibraryAfterADeviceResetStartsItAfresh) {
    px_set_mem_hooks(arena_alloc, arena_realloc, arena_free);
    px_init(nullptr);
    PxDisplay* d = px_display_create(8, 8);
    px_label_set_text(px_label_create(px_display_get_screen_active(d)), "HELLO");
    px_timer_create([](PxTimer*) {}, 10, nullptr);
    EXPECT_GT(px_mem_used(), 0u);
    // The device resets: its memory is gone, the library forgets without touching it.
    memset(arena, 0xA5, sizeof(arena));
    arena_used = 0;
    // Nothing is freed one by one; arena_free would do nothing anyway.
    px_abandon();
    EXPECT_FALSE(px_is_initialized());
    EXPECT_EQ(px_mem_used(), 0u);
    px_init(nullptr);
    EXPECT_EQ(px_display_get_default(), nullptr);
    // The earlier timer does not survive the abandon: the handler returns UINT32_MAX.
    EXPECT_EQ(px_timer_handler(), UINT32_MAX);
    PxDisplay* again = px_display_create(8, 8);
    EXPECT_EQ(px_display_get_default(), again);
    px_abandon();
    arena_used = 0;
    px_set_mem_hooks(malloc, realloc, free);
}

void* failing_alloc(size_t) { return nullptr; }

TEST(PlatformDeathTest, MisuseGoesToTheCheckHandler) {
    // Prints the failed expression and aborts, so EXPECT_DEATH can match it in stderr.
    auto handler = [](const char*, int, const char* expression) {
        fprintf(stderr, "handler: %s\n", expression);
        abort();
    };
    // Each block runs in its own death-test process, so the handler is set inside the block.
    EXPECT_DEATH(
        {
            px_set_check_handler(handler);
            px_init(nullptr);
            px_label_set_text(nullptr, "X");
        },
        "handler: obj != nullptr");
    // The failing hook makes px_malloc's allocation fail, which the check reports.
    EXPECT_DEATH(
        {
            px_set_check_handler(handler);
            px_set_mem_hooks(failing_alloc, realloc, free);
            px_malloc(4);
        },
        "handler: head != nullptr");
}

std::vector<std::string> log_lines;

TEST(PlatformTest, LogLinesEndInALineBreakAndOnlyWarningsAndAboveArrive) {
    log_lines.clear();
    // Unregistered before the checks, so a failing assertion leaves no callback writing to
    // log_lines.
    px_log_register_print_cb([](PxLogLevel, const char* line) { log_lines.push_back(line); });
    // Below warning level, so it never reaches the callback.
    px_log(PxLogLevelInfo, "quiet");
    px_log(PxLogLevelWarn, "w %d", 1);
    px_log(PxLogLevelError, "%s", std::string(300, 'x').c_str());
    px_log_register_print_cb(nullptr);
    ASSERT_EQ(log_lines.size(), 2u);
    EXPECT_EQ(log_lines[0], "w 1\n");
    EXPECT_EQ(log_lines[1].back(), '\n');
    // The 300-character message arrives cut to under 200 characters and still ends in a line
    // break.
    EXPECT_LT(log_lines[1].size(), 200u);
}

// ---------------------------------------------------------------- fonts

TEST(PlatformTest, Utf8DecodingAndCharacterMaps) {
    struct Case {
        const char* text;
        std::vector<uint32_t> code_points;
    } cases[] = {
        {"A1", {'A', '1'}},
        {"\xe2\x96\xb6\xe2\x97\x83", {0x25b6, 0x25c3}},
        {"\xc3\xa9\xf0\x9f\x98\x80", {0xe9, 0x1f600}},
        {"\xff" "A", {0xfffd, 'A'}},
        {"\xe2\x96" "A", {0xfffd, 0xfffd, 'A'}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> got;
        // px_utf8_next returns one code point and moves i past the bytes it used.
        for (uint32_t i = 0; c.text[i] != '\0';) got.push_back(px_utf8_next(c.text, &i));
        // A bad lead byte gives one U+FFFD. A cut-off sequence gives one U+FFFD per byte, and the
        // 'A' after it is still decoded.
        EXPECT_EQ(got, c.code_points) << c.text;
    }
    const PxFont* f = test_font();
    // Glyph id 0 means the font has no glyph for that code point.
    uint32_t zero = px_font_glyph_id(f, '0');
    EXPECT_NE(zero, 0u);
    EXPECT_EQ(px_font_glyph_id(f, '9'), zero + 9);  // the digits are a range
    EXPECT_NE(px_font_glyph_id(f, 'A'), 0u);         // sparse
    EXPECT_EQ(px_font_glyph_id(f, '#'), 0u);         // inside the sparse map, not listed
    EXPECT_EQ(px_font_glyph_id(f, 'a'), 0u);
    EXPECT_NE(px_font_glyph_id(f, 0x25c3), 0u);
    EXPECT_EQ(px_font_glyph_id(f, 0x25c2), 0u);
    EXPECT_EQ(f->glyphs[px_font_glyph_id(f, 'M')].box_w, 5);
    // Widths: advances plus letter spacing between glyphs; unknown glyphs count nothing.
    EXPECT_EQ(px_text_width(f, "AM", 2, 0), 4 + 6);
    // The spacing of 2 is added once, between the two glyphs. "a#" has no known glyph, so it adds
    // neither advances nor spacing.
    EXPECT_EQ(px_text_width(f, "AM", 2, 2), 4 + 6 + 2);
    EXPECT_EQ(px_text_width(f, "a#", 2, 0), 0);
}

}  // namespace
