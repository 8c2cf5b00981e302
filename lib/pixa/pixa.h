// Pixa: a small retained-mode graphics library for little displays.
//
// What it is
//   Objects form trees under the layers of a display. Each object has a class
//   (name, base class, constructor, destructor, event handler, default size,
//   draw and measure hooks), a list of styles selected by part and state, and a
//   rectangle computed by the layout pass. A display owns one full-frame buffer
//   (RGB888 or L8) that is kept between frames (direct mode): changes invalidate
//   areas, and the refresh timer (16 ms) lays out, redraws only the invalid
//   areas into the buffer and hands the whole buffer to the flush callback.
//
// Conventions
//   - Coordinates are int32_t pixels; areas are inclusive (x1..x2, y1..y2).
//   - Sizes are pixels, PX_PCT(p) (percent of the parent's content box) or
//     PX_SIZE_CONTENT (the object's content: text, image, children).
//   - Opacity is 0 (transparent) to 255 (opaque). No floating point is used.
//   - Colours are PxColor (red, green, blue). RGB888 buffers hold each pixel as
//     blue, green, red bytes in that memory order; L8 buffers hold one byte of
//     luminance per pixel (Y = (77 R + 150 G + 29 B) / 256).
//   - Misuse (null objects, out-of-range values, wrong states) goes to the check
//     handler (px_set_check_handler), which must not return; the default aborts.
//   - Memory comes from the allocation hooks (px_set_mem_hooks); the default is
//     the C allocator. Every block the library takes is zero-filled; a hook that
//     returns null is misuse. Hooks return blocks aligned to 8 bytes (or more); the
//     library's blocks keep that alignment. No exceptions, no RTTI.
//   - Threads: every call into the library must hold the global lock
//     (px_lock/px_unlock) when more than one thread uses the library. The lock is
//     an OS-interface mutex (px_init with a PxOs), not recursive. Timers run under
//     it (px_timer_handler takes it around each timer). Without an OS interface
//     the library is single-threaded and the lock does nothing.
//   - With an OS interface that can create threads, the first display creation
//     starts the render thread "swdraw"; a refresh hands its drawing to that
//     thread through a thread signal and waits for the signal back.
//
// Styles
//   A PxStyle is a small set of properties (PxStyleProp). px_obj_add_style adds a
//   style for a selector (part | state); px_obj_set_style_* sets a local property.
//   A property of an object part in its current state comes from the matching
//   entry with the highest state (disabled > edited > focused > default); at the
//   same state a local property beats shared styles and a later shared style
//   beats an earlier one. The text properties (colour, opacity, font, align,
//   letter and line spacing) are inherited from the parent's main part when the
//   object does not set them; the others fall back to their defaults.
//   Object opacity multiplies down the tree: every part of an object and of its
//   descendants is blended with the product (there is no off-screen layer, so
//   overlapping descendants of a translucent object show through one another).
//
// Layout
//   Width and height come from the style (pixels, percent, content), bounded by
//   min/max, else from the class default. A parent with the flex layout places its
//   visible children that do not ignore the layout along the flow (row, column,
//   and their reverses, which take the children in reverse order), with the gap
//   (column padding for rows, row padding for columns), margins, grow, and the
//   main, cross and track placements. Other children are aligned in the parent's
//   content box (style align with x/y offsets). Translation moves an object after
//   layout. Children are clipped to their parent.
//
// Label long modes (text too long for the label's width)
//   wrap: lines break at spaces (or inside a word that is longer than the line);
//   dots: as wrap, and when the lines do not fit the height the last visible line
//   ends in "..."; scroll: one line moving back and forth, one way in the style's
//   animation duration; circular scroll: one line moving left in a loop, one
//   turn (text and a gap) in the animation duration; clip: as wrap, anything
//   outside the label is cut off (a label never scrolls its own text, so wrap and
//   clip differ only in intent). A zero duration keeps scrolling text still.
//
// Events and focus
//   Events go to the class handler chain, then to the callbacks registered on the
//   object: PxEventChildCreated (to the parent of a new object), PxEventSizeChanged
//   (from the layout pass; handlers may restyle, the pass runs again),
//   PxEventFocused/PxEventDefocused (focus groups), PxEventDelete. Displays send
//   PxEventRefreshReady at the end of each refresh.
//
// Images and fonts
//   An image source is a PxImageDsc (first byte PX_IMAGE_MAGIC) or a path opened
//   through the file-system driver of its drive letter ("C:/x" or "/x" on the
//   default drive). Formats: I1 (a 2-entry palette of 4-byte entries blue, green,
//   red, alpha, then rows of bits, most significant bit first, each row padded to
//   a byte), RGB888 and L8. An image file is the 12-byte header (PxImageHeader,
//   16-bit fields little-endian) followed by the data as in memory, or a PNG file,
//   decoded into the display's format (px_png_decode). An image may carry an alpha
//   plane after its rows (PX_IMAGE_FLAG_ALPHA).
//   QR codes: px_qr_encode makes a symbol (byte mode, versions 1 to 40, four error
//   correction levels, the mask of the lowest penalty); the QR-code object draws it
//   with whole pixels per module.
//   A font (PxFont) is 1 bit per pixel: glyph records, glyph rows packed most
//   significant bit first and padded to a byte, a line height, a base line (pixels
//   from the line's bottom to the base line) and character maps (ranges and sparse
//   lists of code points). Missing characters are skipped.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct PxDrawCtx;

// ---------------------------------------------------------------- basics

struct PxColor {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

static inline PxColor px_color_hex(uint32_t rgb) {
    return PxColor{(uint8_t)(rgb >> 16), (uint8_t)(rgb >> 8), (uint8_t)rgb};
}
static inline PxColor px_color_white() { return PxColor{0xff, 0xff, 0xff}; }
static inline PxColor px_color_black() { return PxColor{0, 0, 0}; }

struct PxArea {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
};

int32_t px_area_width(const PxArea* area);
int32_t px_area_height(const PxArea* area);
// Intersection; false (and *out untouched) when the areas do not meet.
bool px_area_intersect(PxArea* out, const PxArea* a, const PxArea* b);

enum PxResult {
    PxResultOk = 0,
    PxResultInvalid = 1,
};

enum PxColorFormat {
    PxColorFormatUnknown = 0,
    PxColorFormatL8 = 1,
    PxColorFormatRgb888 = 2,
    PxColorFormatI1 = 3,
};
uint32_t px_color_format_bpp(PxColorFormat cf);

// Size encoding: pixels are plain values; percent and content carry a tag bit.
#define PX_COORD_SPECIAL (1 << 29)
#define PX_PCT(p) (PX_COORD_SPECIAL | ((p) & 0xffff))
#define PX_SIZE_CONTENT (PX_COORD_SPECIAL | 0x10000)
static inline bool px_coord_is_pct(int32_t v) {
    return (v & PX_COORD_SPECIAL) != 0 && v != PX_SIZE_CONTENT;
}
static inline int32_t px_coord_pct(int32_t v) { return v & 0xffff; }

// ---------------------------------------------------------------- platform

typedef void* (*PxAllocHook)(size_t size);
typedef void* (*PxReallocHook)(void* block, size_t size);
typedef void (*PxFreeHook)(void* block);
void px_set_mem_hooks(PxAllocHook alloc, PxReallocHook realloc, PxFreeHook free);
void* px_malloc(size_t size);  // zero-filled
void* px_realloc(void* block, size_t size);  // new bytes zero-filled is NOT promised
void px_free(void* block);
// Bytes currently held through the hooks (for reports and leak tests).
size_t px_mem_used();
// The most held at once since the start or the last px_mem_reset_peak (which sets it
// to what is held now).
size_t px_mem_peak();
void px_mem_reset_peak();

typedef void (*PxCheckHandler)(const char* file, int line, const char* expression);
void px_set_check_handler(PxCheckHandler handler);
void px_check_failed(const char* file, int line, const char* expression);
#define px_check(e) ((e) ? (void)0 : px_check_failed(__FILE__, __LINE__, #e))

typedef uint32_t (*PxTickCb)();
void px_tick_set_cb(PxTickCb cb);
void px_tick_inc(uint32_t ms);  // for hosts without a tick callback
uint32_t px_tick_get();
uint32_t px_tick_elaps(uint32_t since);

typedef void (*PxDelayCb)(uint32_t ms);
void px_delay_set_cb(PxDelayCb cb);
void px_delay_ms(uint32_t ms);

enum PxLogLevel {
    PxLogLevelTrace = 0,
    PxLogLevelInfo = 1,
    PxLogLevelWarn = 2,
    PxLogLevelError = 3,
    PxLogLevelUser = 4,
};
// Receives one line, always ending in "\n". Only warnings and above are sent.
typedef void (*PxLogCb)(PxLogLevel level, const char* line);
void px_log_register_print_cb(PxLogCb cb);
void px_log(PxLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// OS interface. Handles are opaque to the library; the adapter owns them.
enum PxThreadPrio {
    PxThreadPrioLowest = 0,
    PxThreadPrioLow = 1,
    PxThreadPrioMid = 2,
    PxThreadPrioHigh = 3,
    PxThreadPrioHighest = 4,
};
struct PxThread {
    void* handle;
};
struct PxMutex {
    void* handle;
};
struct PxThreadSync {
    void* sync_thread;  // the thread waiting, if any
    bool sync_pending;  // a signal arrived with nobody waiting
    void* handle;       // free for the adapter
};
struct PxOs {
    PxResult (*thread_init)(PxThread* thread, const char* name, PxThreadPrio prio,
                            void (*callback)(void*), size_t stack_size, void* user_data);
    PxResult (*thread_delete)(PxThread* thread);
    PxResult (*mutex_init)(PxMutex* mutex);
    PxResult (*mutex_lock)(PxMutex* mutex);
    PxResult (*mutex_unlock)(PxMutex* mutex);
    PxResult (*mutex_delete)(PxMutex* mutex);
    PxResult (*sync_init)(PxThreadSync* sync);
    PxResult (*sync_wait)(PxThreadSync* sync);
    PxResult (*sync_signal)(PxThreadSync* sync);
    PxResult (*sync_delete)(PxThreadSync* sync);
};

// os may be null (single-threaded); a PxOs with null thread_init has mutexes but
// draws in the refreshing thread.
void px_init(const PxOs* os);
// Deletes every display, object and timer and stops the render thread.
void px_deinit();
bool px_is_initialized();
// Forgets every object, display, timer and driver without freeing anything or calling
// the OS interface: for a host whose device (its memory and threads) was reset under
// the library. Everything returns to the state before px_init.
void px_abandon();
void px_lock();
void px_unlock();

// ---------------------------------------------------------------- timers

struct PxTimer;
typedef void (*PxTimerCb)(PxTimer* timer);
// repeat_count -1 runs for ever; a timer whose count runs out deletes itself.
PxTimer* px_timer_create(PxTimerCb cb, uint32_t period, void* user_data);
void px_timer_delete(PxTimer* timer);
void px_timer_set_period(PxTimer* timer, uint32_t period);
void px_timer_set_repeat_count(PxTimer* timer, int32_t repeat_count);
void px_timer_pause(PxTimer* timer);
void px_timer_resume(PxTimer* timer);
void px_timer_ready(PxTimer* timer);  // run at the next handler call
void px_timer_reset(PxTimer* timer);  // a full period from now
bool px_timer_is_paused(const PxTimer* timer);
void* px_timer_get_user_data(const PxTimer* timer);
// Runs every due timer once, each under the global lock. Returns the time in ms
// until the next timer is due (UINT32_MAX when none is).
uint32_t px_timer_handler();

// ---------------------------------------------------------------- fonts

struct PxGlyph {
    uint32_t bitmap_index;  // offset of the glyph's rows in PxFont::bitmap
    uint8_t adv_w;          // advance in pixels
    uint8_t box_w;
    uint8_t box_h;
    int8_t ofs_x;  // box left from the pen position
    int8_t ofs_y;  // box bottom above the base line
};
enum PxFontCmapType {
    PxFontCmapRange = 0,   // range_start.. + range_length -> glyph_start..
    PxFontCmapSparse = 1,  // range_start + unicode_list[i] -> glyph_start + i
};
struct PxFontCmap {
    uint32_t range_start;
    uint32_t range_length;
    uint16_t glyph_start;
    uint16_t list_length;
    const uint16_t* unicode_list;
    PxFontCmapType type;
};
struct PxFont {
    uint16_t line_height;
    uint16_t base_line;
    const PxGlyph* glyphs;  // glyph 0 is unused (0 means "no glyph")
    uint32_t glyph_count;
    const uint8_t* bitmap;
    const PxFontCmap* cmaps;
    uint32_t cmap_count;
};
// Glyph id of a code point, 0 when the font lacks it.
uint32_t px_font_glyph_id(const PxFont* font, uint32_t code_point);
// Next code point of a UTF-8 string; advances *index. Bad sequences give U+FFFD
// and advance by one byte.
uint32_t px_utf8_next(const char* text, uint32_t* index);
int32_t px_text_width(const PxFont* font, const char* text, uint32_t length, int32_t letter_space);

// ---------------------------------------------------------------- file system

enum PxFsMode {
    PxFsModeRead = 1,
    PxFsModeWrite = 2,
};
enum PxFsWhence {
    PxFsSeekSet = 0,
    PxFsSeekCur = 1,
    PxFsSeekEnd = 2,
};
enum PxFsResult {
    PxFsResultOk = 0,
    PxFsResultHwError = 1,
    PxFsResultNotFound = 2,
    PxFsResultUnknown = 3,
};
struct PxFsDriver {
    char letter;
    void* user_data;
    void* (*open)(PxFsDriver* drv, const char* path, PxFsMode mode);
    PxFsResult (*close)(PxFsDriver* drv, void* file);
    PxFsResult (*read)(PxFsDriver* drv, void* file, void* buf, uint32_t count, uint32_t* read);
    PxFsResult (*write)(PxFsDriver* drv, void* file, const void* buf, uint32_t count,
                        uint32_t* written);
    PxFsResult (*seek)(PxFsDriver* drv, void* file, uint32_t pos, PxFsWhence whence);
    PxFsResult (*tell)(PxFsDriver* drv, void* file, uint32_t* pos);
    void* (*dir_open)(PxFsDriver* drv, const char* path);
    PxFsResult (*dir_read)(PxFsDriver* drv, void* dir, char* name, uint32_t name_len);
    PxFsResult (*dir_close)(PxFsDriver* drv, void* dir);
};
// The driver record must outlive its registration; a later one of the same letter wins.
void px_fs_drv_register(PxFsDriver* drv);
void px_fs_drv_unregister(PxFsDriver* drv);
// Drive of paths that do not start with a capital letter and a colon (0: none).
void px_fs_set_default_letter(char letter);
struct PxFsFile {
    PxFsDriver* drv;
    void* file;
};
PxFsResult px_fs_open(PxFsFile* file, const char* path, PxFsMode mode);
PxFsResult px_fs_close(PxFsFile* file);
PxFsResult px_fs_read(PxFsFile* file, void* buf, uint32_t count, uint32_t* read);
PxFsResult px_fs_write(PxFsFile* file, const void* buf, uint32_t count, uint32_t* written);
PxFsResult px_fs_seek(PxFsFile* file, uint32_t pos, PxFsWhence whence);
PxFsResult px_fs_tell(PxFsFile* file, uint32_t* pos);
struct PxFsDir {
    PxFsDriver* drv;
    void* dir;
};
PxFsResult px_fs_dir_open(PxFsDir* dir, const char* path);
PxFsResult px_fs_dir_read(PxFsDir* dir, char* name, uint32_t name_len);
PxFsResult px_fs_dir_close(PxFsDir* dir);

// ---------------------------------------------------------------- images

#define PX_IMAGE_MAGIC 0x19
struct PxImageHeader {
    uint8_t magic;  // PX_IMAGE_MAGIC
    uint8_t cf;     // PxColorFormat
    uint16_t flags;
    uint16_t w;
    uint16_t h;
    uint16_t stride;  // bytes per row (0: the format's natural stride)
    uint16_t reserved;
};
// Header flag: the pixel rows are followed by an alpha plane, one byte (0
// transparent to 255 opaque) per pixel, width bytes a row.
#define PX_IMAGE_FLAG_ALPHA 0x0001
// Descriptor of an image in memory. For I1 the data starts with the palette.
struct PxImageDsc {
    PxImageHeader header;
    uint32_t data_size;
    const uint8_t* data;
};
// An image file is a PxImageHeader in its 12-byte little-endian form, then data.
#define PX_IMAGE_FILE_HEADER_SIZE 12
uint32_t px_image_natural_stride(PxColorFormat cf, uint32_t w);
uint32_t px_image_data_size(PxColorFormat cf, uint32_t w, uint32_t h);

// PNG files (read when an image source is a path whose file starts with the PNG
// signature): grey, grey with alpha, RGB, RGBA and palette images of every bit depth
// PNG allows, not interlaced. The pixels are decoded into the display's colour
// format (L8 for an L8 display, otherwise RGB888), with an alpha plane when the file
// has an alpha channel or a tRNS chunk. Every chunk's CRC is checked; images wider
// or taller than PX_PNG_MAX_SIDE or with more than PX_PNG_MAX_PIXELS pixels are
// refused before any pixel memory is taken.
#define PX_PNG_MAX_SIDE 1024
#define PX_PNG_MAX_PIXELS 65536
bool px_png_is_png(const uint8_t* head, uint32_t length);
// Decodes the PNG file (read from its start) into a descriptor whose data comes from
// the allocation hooks (the caller frees it with px_free). False with the reason in
// *error (a constant text) for a file that is not a PNG, is damaged or is not supported.
bool px_png_decode(PxFsFile* file, PxColorFormat cf, PxImageDsc* out, const char** error);

// ---------------------------------------------------------------- objects

enum PxPart {
    PxPartMain = 0,
    PxPartIndicator = 1,
    PxPartScrollbar = 2,
};
enum PxState {
    PxStateDefault = 0,
    PxStateFocused = 1,
    PxStateEdited = 2,
    PxStateDisabled = 4,
};
// A selector is a part and a state: (part << 16) | state.
typedef uint32_t PxSelector;
static inline PxSelector px_selector(PxPart part, uint32_t state) {
    return ((uint32_t)part << 16) | state;
}
#define PX_PART_INDICATOR ((PxSelector)PxPartIndicator << 16)
#define PX_PART_SCROLLBAR ((PxSelector)PxPartScrollbar << 16)

enum PxObjFlag {
    PxObjFlagHidden = 1u << 0,
    PxObjFlagScrollable = 1u << 1,
    PxObjFlagIgnoreLayout = 1u << 2,
    PxObjFlagClickable = 1u << 3,
    PxObjFlagScrollOnFocus = 1u << 4,
};

enum PxScrollbarMode {
    PxScrollbarModeOff = 0,
    PxScrollbarModeOn = 1,
    PxScrollbarModeActive = 2,
    PxScrollbarModeAuto = 3,
};

enum PxEventCode {
    PxEventAll = 0,
    PxEventChildCreated = 1,  // sent to the parent; param is the new child
    PxEventSizeChanged = 2,   // param is the old area (PxArea*)
    PxEventRefreshReady = 3,  // sent to a display at the end of every refresh
    PxEventFocused = 4,
    PxEventDefocused = 5,
    PxEventDelete = 6,  // before the destructors run
    PxEventCustom = 100,
};

struct PxObj;
struct PxDisplay;
struct PxClass;
struct PxEvent {
    PxEventCode code;
    PxObj* target;          // null for display events
    PxObj* current_target;  // where the handler sits
    PxDisplay* display;     // set for display events
    void* param;
    void* user_data;
};
typedef void (*PxEventCb)(PxEvent* event);

struct PxClass {
    const char* name;
    const PxClass* base;
    uint32_t instance_size;  // 0: that of the base
    int32_t width_def;       // 0: that of the base
    int32_t height_def;
    bool theme_inheritable;  // the theme applies as the base class first, then as this
    void (*constructor)(const PxClass* cls, PxObj* obj);
    void (*destructor)(const PxClass* cls, PxObj* obj);
    // Class event handler; pass an event on to the base with px_event_base.
    void (*event_cb)(const PxClass* cls, PxEvent* event);
    // Draws the content (after the background, before the children); null: the base's.
    void (*draw)(PxObj* obj, struct PxDrawCtx* ctx);
    // Content size; *w is given when the width is fixed (otherwise -1).
    void (*measure)(PxObj* obj, int32_t* w, int32_t* h);
};

struct PxStyle;
struct PxStyleEntry {
    PxStyle* style;
    PxSelector selector;
    bool local;
};
struct PxEventDsc {
    PxEventCb cb;
    PxEventCode filter;
    void* user_data;
};

// The object record. Classes put it first in their instance record; fields are
// the library's (read them through the functions below).
struct PxObj {
    const PxClass* cls;
    PxObj* parent;
    PxObj** children;
    uint32_t child_count;
    uint32_t child_cap;
    PxDisplay* display;
    PxArea coords;
    PxStyleEntry* styles;
    uint32_t style_count;
    PxEventDsc* events;
    uint32_t event_count;
    uint32_t flags;
    uint32_t state;
    int32_t scroll_x;
    int32_t scroll_y;
    void* user_data;
    struct PxGroup* group;
    uint8_t scrollbar_mode;
    uint8_t scroll_snap_y;
    bool deleting;
};

extern const PxClass px_obj_class;

// Creates an object of a class under a parent (null: a new screen of the default
// display), runs the constructors from the base down, applies the display's theme
// and sends PxEventChildCreated to the parent.
PxObj* px_obj_create_of(const PxClass* cls, PxObj* parent);
PxObj* px_obj_create(PxObj* parent);
// Deletes the object and its subtree; every object gets PxEventDelete and then its
// class destructors (most derived first), children before their parent.
void px_obj_delete(PxObj* obj);
void px_obj_clean(PxObj* obj);  // deletes the children only

const PxClass* px_obj_get_class(const PxObj* obj);
bool px_obj_has_class(const PxObj* obj, const PxClass* cls);    // exact
bool px_obj_is_instance_of(const PxObj* obj, const PxClass* cls);  // or derived
PxObj* px_obj_get_parent(const PxObj* obj);
PxObj* px_obj_get_screen(const PxObj* obj);
PxDisplay* px_obj_get_display(const PxObj* obj);
uint32_t px_obj_get_child_count(const PxObj* obj);
PxObj* px_obj_get_child(const PxObj* obj, int32_t index);  // negative from the end
int32_t px_obj_get_index(const PxObj* obj);
void px_obj_move_to_index(PxObj* obj, int32_t index);
void px_obj_set_user_data(PxObj* obj, void* user_data);
void* px_obj_get_user_data(const PxObj* obj);

void px_obj_add_flag(PxObj* obj, uint32_t flags);
void px_obj_remove_flag(PxObj* obj, uint32_t flags);
bool px_obj_has_flag(const PxObj* obj, uint32_t flag);
void px_obj_add_state(PxObj* obj, uint32_t state);
void px_obj_remove_state(PxObj* obj, uint32_t state);
uint32_t px_obj_get_state(const PxObj* obj);
bool px_obj_has_state(const PxObj* obj, uint32_t state);
// Focus: adds or removes the focused state and sends PxEventFocused/Defocused.
void px_obj_focus(PxObj* obj);
void px_obj_defocus(PxObj* obj);

void px_obj_set_scrollbar_mode(PxObj* obj, PxScrollbarMode mode);
PxScrollbarMode px_obj_get_scrollbar_mode(const PxObj* obj);
// Scrolls the content by dx, dy (positive: content moves up/left), kept within
// the content's extent.
void px_obj_scroll_by_bounded(PxObj* obj, int32_t dx, int32_t dy);
int32_t px_obj_get_scroll_y(const PxObj* obj);
enum PxScrollSnap {
    PxScrollSnapNone = 0,
    PxScrollSnapStart = 1,
    PxScrollSnapEnd = 2,
    PxScrollSnapCenter = 3,
};
// How px_obj_scroll_to_view places a child of this object vertically: none just
// brings it into view; start, end and centre line it up with that part of the box.
void px_obj_set_scroll_snap_y(PxObj* obj, PxScrollSnap snap);
// Scrolls the ancestors so that the object is in view (the layout is brought up to
// date first).
void px_obj_scroll_to_view(PxObj* obj);

// Geometry after the last layout (px_obj_update_layout forces one).
void px_obj_update_layout(PxObj* obj);
void px_obj_get_coords(const PxObj* obj, PxArea* area);
int32_t px_obj_get_x(const PxObj* obj);  // relative to the parent's box
int32_t px_obj_get_y(const PxObj* obj);
int32_t px_obj_get_width(const PxObj* obj);
int32_t px_obj_get_height(const PxObj* obj);
int32_t px_obj_get_content_width(const PxObj* obj);
int32_t px_obj_get_content_height(const PxObj* obj);

// Marks the object's area for redrawing.
void px_obj_invalidate(const PxObj* obj);
void px_obj_invalidate_area(const PxObj* obj, const PxArea* area);
// A layout pass is due on the object's display.
void px_obj_mark_layout_dirty(PxObj* obj);

void px_obj_add_event_cb(PxObj* obj, PxEventCb cb, PxEventCode filter, void* user_data);
// Removes the first registration with this callback; false when there is none.
bool px_obj_remove_event_cb(PxObj* obj, PxEventCb cb);
// Sends an event: the class handler chain first, then the registered callbacks. An
// object must not be deleted from its own event handlers.
void px_obj_send_event(PxObj* obj, PxEventCode code, void* param);
// In a class event handler: hands the event to the base class's handler.
void px_event_base(const PxClass* cls, PxEvent* event);
PxObj* px_event_get_target(const PxEvent* event);
PxEventCode px_event_get_code(const PxEvent* event);
void* px_event_get_param(const PxEvent* event);
void* px_event_get_user_data(const PxEvent* event);

// ---------------------------------------------------------------- focus groups

// A group is a list of objects of which one has the focus (keys move it). Focus
// changes send PxEventDefocused and PxEventFocused and scroll the newly focused
// object into view when it has PxObjFlagScrollOnFocus.
struct PxGroup;
PxGroup* px_group_create();
void px_group_delete(PxGroup* group);  // its objects stay, without group
void px_group_add_obj(PxGroup* group, PxObj* obj);  // the first one gets the focus
void px_group_remove_obj(PxObj* obj);
void px_group_set_wrap(PxGroup* group, bool wrap);  // next after the last: the first
void px_group_focus_obj(PxObj* obj);
void px_group_focus_next(PxGroup* group);
void px_group_focus_prev(PxGroup* group);
PxObj* px_group_get_focused(const PxGroup* group);
uint32_t px_group_get_obj_count(const PxGroup* group);
// Editing adds the edited state to the focused object.
void px_group_set_editing(PxGroup* group, bool editing);
bool px_group_get_editing(const PxGroup* group);

// ---------------------------------------------------------------- styles

enum PxAlign {
    PxAlignDefault = 0,
    PxAlignTopLeft = 1,
    PxAlignTopMid = 2,
    PxAlignTopRight = 3,
    PxAlignBottomLeft = 4,
    PxAlignBottomMid = 5,
    PxAlignBottomRight = 6,
    PxAlignLeftMid = 7,
    PxAlignRightMid = 8,
    PxAlignCenter = 9,
};
enum PxFlexFlow {
    PxFlexFlowRow = 0,
    PxFlexFlowColumn = 1,
    PxFlexFlowRowReverse = 2,
    PxFlexFlowColumnReverse = 3,
};
enum PxFlexAlign {
    PxFlexAlignStart = 0,
    PxFlexAlignEnd = 1,
    PxFlexAlignCenter = 2,
    PxFlexAlignSpaceEvenly = 3,
    PxFlexAlignSpaceAround = 4,
    PxFlexAlignSpaceBetween = 5,
};
enum PxLayout {
    PxLayoutNone = 0,
    PxLayoutFlex = 1,
};
enum PxBlendMode {
    PxBlendModeNormal = 0,
    PxBlendModeAdditive = 1,
};
enum PxGradDir {
    PxGradDirNone = 0,
    PxGradDirHor = 1,
};
enum PxTextAlign {
    PxTextAlignAuto = 0,  // left
    PxTextAlignLeft = 1,
    PxTextAlignCenter = 2,
    PxTextAlignRight = 3,
};

union PxStyleValue {
    int32_t num;
    PxColor color;
    const void* ptr;
};

// The properties: name, value kind (num, color, ptr), C type of the setter.
#define PX_STYLE_PROPS(P)                               \
    P(BgColor, bg_color, color, PxColor) \
    P(BgOpa, bg_opa, num, uint8_t) \
    P(BgGradColor, bg_grad_color, color, PxColor) \
    P(BgGradDir, bg_grad_dir, num, PxGradDir) \
    P(Radius, radius, num, int32_t) \
    P(ClipCorner, clip_corner, num, bool) \
    P(PadLeft, pad_left, num, int32_t) \
    P(PadRight, pad_right, num, int32_t) \
    P(PadTop, pad_top, num, int32_t) \
    P(PadBottom, pad_bottom, num, int32_t) \
    P(PadRow, pad_row, num, int32_t) \
    P(PadColumn, pad_column, num, int32_t) \
    P(MarginLeft, margin_left, num, int32_t) \
    P(MarginRight, margin_right, num, int32_t) \
    P(MarginTop, margin_top, num, int32_t) \
    P(MarginBottom, margin_bottom, num, int32_t) \
    P(TranslateX, translate_x, num, int32_t) \
    P(TranslateY, translate_y, num, int32_t) \
    P(Width, width, num, int32_t) \
    P(Height, height, num, int32_t) \
    P(MinWidth, min_width, num, int32_t) \
    P(MaxWidth, max_width, num, int32_t) \
    P(MinHeight, min_height, num, int32_t) \
    P(MaxHeight, max_height, num, int32_t) \
    P(X, x, num, int32_t) \
    P(Y, y, num, int32_t) \
    P(Align, align, num, PxAlign) \
    P(TextColor, text_color, color, PxColor) \
    P(TextOpa, text_opa, num, uint8_t) \
    P(TextFont, text_font, ptr, const PxFont*) \
    P(TextAlign, text_align, num, PxTextAlign) \
    P(TextLetterSpace, text_letter_space, num, int32_t) \
    P(TextLineSpace, text_line_space, num, int32_t) \
    P(ImageOpa, image_opa, num, uint8_t) \
    P(ImageRecolor, image_recolor, color, PxColor) \
    P(ImageRecolorOpa, image_recolor_opa, num, uint8_t) \
    P(Opa, opa, num, uint8_t) \
    P(BlendMode, blend_mode, num, PxBlendMode) \
    P(AnimDuration, anim_duration, num, uint32_t) \
    P(Layout, layout, num, PxLayout) \
    P(FlexFlow, flex_flow, num, PxFlexFlow) \
    P(FlexMainPlace, flex_main_place, num, PxFlexAlign) \
    P(FlexCrossPlace, flex_cross_place, num, PxFlexAlign) \
    P(FlexTrackPlace, flex_track_place, num, PxFlexAlign) \
    P(FlexGrow, flex_grow, num, uint8_t)

enum PxStyleProp {
    PxStylePropInvalid = 0,
#define PX_PROP_ENUM(Name, name, kind, type) PxStyleProp##Name,
    PX_STYLE_PROPS(PX_PROP_ENUM)
#undef PX_PROP_ENUM
    PxStylePropCount,
};

struct PxStyleSlot {
    uint8_t prop;
    PxStyleValue value;
};
struct PxStyle {
    PxStyleSlot* slots;
    uint32_t count;
};

void px_style_init(PxStyle* style);
// Frees the property storage; the style must no longer be on any object.
void px_style_reset(PxStyle* style);
void px_style_set_prop(PxStyle* style, PxStyleProp prop, PxStyleValue value);
bool px_style_get_prop(const PxStyle* style, PxStyleProp prop, PxStyleValue* value);
bool px_style_remove_prop(PxStyle* style, PxStyleProp prop);
// Tells the objects using the style that it changed (relayout and redraw).
void px_obj_report_style_change(PxStyle* style);

void px_obj_add_style(PxObj* obj, PxStyle* style, PxSelector selector);
void px_obj_remove_style(PxObj* obj, PxStyle* style, PxSelector selector);
void px_obj_remove_style_all(PxObj* obj);
void px_obj_set_local_style_prop(PxObj* obj, PxStyleProp prop, PxStyleValue value,
                                 PxSelector selector);
// The value the object's part uses in its current state (inheritance and defaults
// included).
PxStyleValue px_obj_get_style_prop(const PxObj* obj, PxPart part, PxStyleProp prop);

static inline PxStyleValue px_style_value_num(int32_t v) {
    PxStyleValue value;
    value.num = v;
    return value;
}
static inline PxStyleValue px_style_value_color(PxColor c) {
    PxStyleValue value;
    value.num = 0;
    value.color = c;
    return value;
}
static inline PxStyleValue px_style_value_ptr(const void* p) {
    PxStyleValue value;
    value.ptr = p;
    return value;
}
#define PX_STYLE_VALUE_num(v) px_style_value_num((int32_t)(v))
#define PX_STYLE_VALUE_color(v) px_style_value_color(v)
#define PX_STYLE_VALUE_ptr(v) px_style_value_ptr(v)
#define PX_STYLE_GET_num(v, type) ((type)(v).num)
#define PX_STYLE_GET_color(v, type) ((v).color)
#define PX_STYLE_GET_ptr(v, type) ((type)(v).ptr)

#define PX_PROP_SETTERS(Name, name, kind, type)                                        \
    static inline void px_style_set_##name(PxStyle* style, type v) {                   \
        px_style_set_prop(style, PxStyleProp##Name, PX_STYLE_VALUE_##kind(v));         \
    }                                                                                  \
    static inline void px_obj_set_style_##name(PxObj* obj, type v, PxSelector sel) {   \
        px_obj_set_local_style_prop(obj, PxStyleProp##Name, PX_STYLE_VALUE_##kind(v), sel); \
    }                                                                                  \
    static inline type px_obj_get_style_##name(const PxObj* obj, PxPart part) {        \
        return PX_STYLE_GET_##kind(px_obj_get_style_prop(obj, part, PxStyleProp##Name), type); \
    }
PX_STYLE_PROPS(PX_PROP_SETTERS)
#undef PX_PROP_SETTERS

// Shorthands of the local setters.
void px_obj_set_size(PxObj* obj, int32_t w, int32_t h);
void px_obj_set_width(PxObj* obj, int32_t w);
void px_obj_set_height(PxObj* obj, int32_t h);
void px_obj_set_pos(PxObj* obj, int32_t x, int32_t y);
void px_obj_align(PxObj* obj, PxAlign align, int32_t x, int32_t y);
void px_obj_center(PxObj* obj);
void px_obj_set_flex_flow(PxObj* obj, PxFlexFlow flow);  // also turns the flex layout on
void px_obj_set_flex_align(PxObj* obj, PxFlexAlign main, PxFlexAlign cross, PxFlexAlign track);
void px_obj_set_flex_grow(PxObj* obj, uint8_t grow);
void px_obj_set_style_pad_all(PxObj* obj, int32_t pad, PxSelector sel);
void px_obj_set_style_pad_hor(PxObj* obj, int32_t pad, PxSelector sel);
void px_obj_set_style_pad_ver(PxObj* obj, int32_t pad, PxSelector sel);
void px_obj_set_style_margin_all(PxObj* obj, int32_t margin, PxSelector sel);
void px_style_set_pad_all(PxStyle* style, int32_t pad);
void px_style_set_pad_hor(PxStyle* style, int32_t pad);
void px_style_set_pad_ver(PxStyle* style, int32_t pad);
void px_style_set_margin_hor(PxStyle* style, int32_t margin);
void px_style_set_margin_ver(PxStyle* style, int32_t margin);

// ---------------------------------------------------------------- themes

struct PxTheme;
// Called for every new object (after its constructors); cls is the class the
// object is to be styled as (see PxClass::theme_inheritable).
typedef void (*PxThemeApplyCb)(PxTheme* theme, PxObj* obj, const PxClass* cls);
struct PxTheme {
    PxThemeApplyCb apply_cb;
    PxDisplay* display;
    const PxFont* font_small;
    const PxFont* font_normal;
    const PxFont* font_large;
    PxColor color_primary;
    PxColor color_secondary;
    uint32_t flags;
    void* user_data;
};
// The fonts of the theme of the object's display (null without a theme).
const PxFont* px_theme_get_font_small(const PxObj* obj);
const PxFont* px_theme_get_font_normal(const PxObj* obj);
const PxFont* px_theme_get_font_large(const PxObj* obj);
// Font used where no style gives one (a theme's normal font wins over it).
void px_set_default_font(const PxFont* font);

// ---------------------------------------------------------------- displays

enum PxRenderMode {
    PxRenderModeDirect = 0,
};
typedef void (*PxFlushCb)(PxDisplay* display, const PxArea* area, uint8_t* px_map);

#define PX_DISPLAY_REFRESH_PERIOD 16
#define PX_DISPLAY_MAX_INVALID 16

// Creates a display (RGB888 until changed) with its bottom layer, a first active
// screen, its top and system layers, and its refresh timer. The first display
// becomes the default.
PxDisplay* px_display_create(int32_t hor_res, int32_t ver_res);
void px_display_delete(PxDisplay* display);
void px_display_set_default(PxDisplay* display);
PxDisplay* px_display_get_default();
void px_display_set_color_format(PxDisplay* display, PxColorFormat cf);
PxColorFormat px_display_get_color_format(const PxDisplay* display);
// One full-frame buffer (buf2 must be null; size at least width x height x bpp).
void px_display_set_buffers(PxDisplay* display, uint8_t* buf1, uint8_t* buf2, uint32_t size,
                            PxRenderMode mode);
uint8_t* px_display_get_buffer(const PxDisplay* display);
void px_display_set_flush_cb(PxDisplay* display, PxFlushCb cb);
// The flush callback calls this when the buffer may be drawn into again.
void px_display_flush_ready(PxDisplay* display);
bool px_display_is_flushing(const PxDisplay* display);
void px_display_set_user_data(PxDisplay* display, void* user_data);
void* px_display_get_user_data(const PxDisplay* display);
int32_t px_display_get_horizontal_resolution(const PxDisplay* display);
int32_t px_display_get_vertical_resolution(const PxDisplay* display);
void px_display_set_theme(PxDisplay* display, PxTheme* theme);
PxTheme* px_display_get_theme(const PxDisplay* display);
PxObj* px_display_get_screen_active(const PxDisplay* display);
PxObj* px_display_get_layer_bottom(const PxDisplay* display);
PxObj* px_display_get_layer_top(const PxDisplay* display);
PxObj* px_display_get_layer_sys(const PxDisplay* display);
// Makes a screen (a parentless object of this display) the active one.
void px_screen_load(PxObj* screen);
PxTimer* px_display_get_refresh_timer(const PxDisplay* display);
void px_display_add_event_cb(PxDisplay* display, PxEventCb cb, PxEventCode filter,
                             void* user_data);
bool px_display_remove_event_cb_with_user_data(PxDisplay* display, PxEventCb cb,
                                               void* user_data);
void px_display_invalidate_area(PxDisplay* display, const PxArea* area);
// Lays out, redraws the invalid areas and flushes them (what the refresh timer does),
// then sends PxEventRefreshReady, also when nothing was drawn. While the last flush is
// not ready it does nothing.
void px_display_refresh_now(PxDisplay* display);

// What the last refresh did (for reports and tests).
struct PxRefreshStats {
    uint32_t refreshes;     // refreshes run (those skipped while flushing not counted)
    uint32_t frames;        // refreshes that drew and flushed
    uint32_t area_count;    // areas drawn by the last refresh
    PxArea areas[PX_DISPLAY_MAX_INVALID];
    uint32_t pixels_drawn;  // pixels of the areas of the last refresh
};
const PxRefreshStats* px_display_get_refresh_stats(const PxDisplay* display);

// ---------------------------------------------------------------- drawing

// The target of a draw: a buffer, its format and the clip area (display pixels).
struct PxDrawCtx {
    uint8_t* buf;
    int32_t stride;  // bytes per row
    int32_t width;
    int32_t height;
    PxColorFormat cf;
    PxArea clip;
    uint8_t opa;  // object opacity of the object being drawn
};
struct PxRectDsc {
    PxColor color;
    uint8_t opa;
    PxColor grad_color;
    PxGradDir grad_dir;
    int32_t radius;
    PxBlendMode blend;
};
void px_draw_rect(PxDrawCtx* ctx, const PxArea* area, const PxRectDsc* dsc);
struct PxImageDrawDsc {
    uint8_t opa;
    PxColor recolor;
    uint8_t recolor_opa;
    PxBlendMode blend;
};
// Draws the image scaled (nearest pixel) to fill the area.
void px_draw_image(PxDrawCtx* ctx, const PxArea* area, const PxImageDsc* image,
                   const PxImageDrawDsc* dsc);
struct PxTextDrawDsc {
    const PxFont* font;
    PxColor color;
    uint8_t opa;
    PxBlendMode blend;
    int32_t letter_space;
};
// Draws one line of text with its top-left corner at (x, y).
void px_draw_text_line(PxDrawCtx* ctx, int32_t x, int32_t y, const char* text, uint32_t length,
                       const PxTextDrawDsc* dsc);

// ---------------------------------------------------------------- widgets

// Label: text in the inherited font; size content by default.
enum PxLabelLongMode {
    PxLabelLongModeWrap = 0,
    PxLabelLongModeDots = 1,
    PxLabelLongModeScroll = 2,
    PxLabelLongModeScrollCircular = 3,
    PxLabelLongModeClip = 4,
};
extern const PxClass px_label_class;
PxObj* px_label_create(PxObj* parent);
void px_label_set_text(PxObj* label, const char* text);  // copied
// The label shows the caller's buffer without copying; the buffer must live as
// long as the label shows it. Call again after changing the buffer's contents.
void px_label_set_text_static(PxObj* label, const char* text);
const char* px_label_get_text(const PxObj* label);
void px_label_set_long_mode(PxObj* label, PxLabelLongMode mode);
PxLabelLongMode px_label_get_long_mode(const PxObj* label);

// Image: a PxImageDsc or a path; size content by default.
enum PxImageAlign {
    PxImageAlignTopLeft = 0,
    PxImageAlignCenter = 1,
    PxImageAlignStretch = 2,
};
extern const PxClass px_image_class;
PxObj* px_image_create(PxObj* parent);
// Null clears the source. A file that cannot be read leaves no source.
void px_image_set_src(PxObj* image, const void* src);
// The source in use, or null when none is set or the file could not be loaded.
const void* px_image_get_src(const PxObj* image);
void px_image_set_inner_align(PxObj* image, PxImageAlign align);
void px_image_set_antialias(PxObj* image, bool antialias);  // accepted; scaling is nearest-pixel

// Canvas: an image whose pixels live in a caller's buffer.
extern const PxClass px_canvas_class;
PxObj* px_canvas_create(PxObj* parent);
void px_canvas_set_buffer(PxObj* canvas, void* buf, int32_t w, int32_t h, PxColorFormat cf);
void px_canvas_set_px(PxObj* canvas, int32_t x, int32_t y, PxColor color);
void px_canvas_fill_bg(PxObj* canvas, PxColor color);

// Bar: the indicator part fills value/range of the main part's content box.
extern const PxClass px_bar_class;
PxObj* px_bar_create(PxObj* parent);
void px_bar_set_range(PxObj* bar, int32_t min, int32_t max);
void px_bar_set_value(PxObj* bar, int32_t value);
int32_t px_bar_get_value(const PxObj* bar);

// ---------------------------------------------------------------- QR codes

// Error correction: about 7, 15, 25 and 30 % of the symbol may be lost.
enum PxQrEcc {
    PxQrEccLow = 0,
    PxQrEccMedium = 1,
    PxQrEccQuartile = 2,
    PxQrEccHigh = 3,
};
#define PX_QR_VERSION_MIN 1
#define PX_QR_VERSION_MAX 40

// An encoded symbol: size x size modules (size = 4 x version + 17), one bit per
// module (1 dark), rows from the top, each row_bytes long, most significant bit first.
struct PxQrSymbol {
    uint8_t version;
    uint8_t size;
    uint8_t mask;
    uint8_t row_bytes;
    PxQrEcc ecc;
    uint8_t* modules;  // from the allocation hooks; px_qr_symbol_free returns it
};
// Bytes of data a version holds at a level in byte mode.
uint32_t px_qr_capacity(int version, PxQrEcc ecc);
// Encodes the bytes in byte mode in the smallest version that holds them, with the
// mask of the lowest penalty. False (nothing allocated) when even version 40 is too
// small.
bool px_qr_encode(const void* data, uint32_t length, PxQrEcc ecc, PxQrSymbol* out);
void px_qr_symbol_free(PxQrSymbol* symbol);
bool px_qr_module(const PxQrSymbol* symbol, int32_t x, int32_t y);  // false outside

// QR-code object: a square of `size` pixels (its content box) showing the symbol of
// the last update. Each module is a whole number of pixels (size / modules, at least
// one), the symbol is centred and the rest of the square takes the light colour; a
// symbol larger than the square is cut at its edges. No quiet zone is added: the
// object's padding and background (or the parent's) give it. Before the first
// successful update the square is light.
extern const PxClass px_qrcode_class;
PxObj* px_qrcode_create(PxObj* parent);
void px_qrcode_set_size(PxObj* qrcode, int32_t size);
void px_qrcode_set_dark_color(PxObj* qrcode, PxColor color);
void px_qrcode_set_light_color(PxObj* qrcode, PxColor color);
void px_qrcode_set_ecc(PxObj* qrcode, PxQrEcc ecc);  // for later updates; medium by default
// Encodes the bytes and shows them. Invalid (and the previous symbol stays) when the
// data do not fit a symbol at the object's level.
PxResult px_qrcode_update(PxObj* qrcode, const void* data, uint32_t length);
// The symbol shown, or null before the first update.
const PxQrSymbol* px_qrcode_get_symbol(const PxObj* qrcode);
