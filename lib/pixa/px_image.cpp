// Image and canvas: pictures from descriptors, files or a caller's buffer.
#include "px_internal.h"

#include <string.h>

namespace {

struct PxImage {
    PxObj obj;
    const void* src;     // the descriptor shown, or the path copy when from a file
    const PxImageDsc* dsc;
    PxImageDsc file_dsc;
    uint8_t* file_data;  // owned
    char* path;          // owned
    uint8_t align;
};

struct PxCanvas {
    PxImage image;
    PxImageDsc dsc;
};

PxImage* as_image(const PxObj* obj) {
    px_check(obj != nullptr && px_obj_is_instance_of(obj, &px_image_class));
    return (PxImage*)obj;
}

PxCanvas* as_canvas(const PxObj* obj) {
    px_check(obj != nullptr && px_obj_is_instance_of(obj, &px_canvas_class));
    return (PxCanvas*)obj;
}

// Frees the owned file pixels and path copy, then clears all four pointers so that a later
// px_image_set_src or the destructor cannot free them twice; a descriptor source is only pointed
// at and is never freed here.
void release(PxImage* image) {
    px_free(image->file_data);
    px_free(image->path);
    image->file_data = nullptr;
    image->path = nullptr;
    image->src = nullptr;
    image->dsc = nullptr;
}

// Little-endian 16-bit read: bytes 0x34, 0x12 give 0x1234.
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

bool read_all(PxFsFile* file, void* buf, uint32_t count) {
    uint32_t got = 0;
    // A short read counts as a failure, the same as an error result.
    return px_fs_read(file, buf, count, &got) == PxFsResultOk && got == count;
}

// Fills file_dsc and file_data from a PNG or a raw header plus pixel block; on any failure it logs
// a warning and returns false, and the file is closed on every path after a successful open.
bool load_file(PxImage* image, const char* path) {
    PxFsFile file;
    if (px_fs_open(&file, path, PxFsModeRead) != PxFsResultOk) return false;
    uint8_t head[PX_IMAGE_FILE_HEADER_SIZE];
    bool ok = read_all(&file, head, sizeof(head));
    if (ok && px_png_is_png(head, sizeof(head))) {
        PxDisplay* display = px_obj_get_display(&image->obj);
        // The decoder gets L8 output when the object's display is L8, and RGB888 in every other
        // case, including no display.
        PxColorFormat cf = display != nullptr && display->cf == PxColorFormatL8 ? PxColorFormatL8 : PxColorFormatRgb888;
        const char* error = nullptr;
        ok = px_png_decode(&file, cf, &image->file_dsc, &error);
        // The decoder's buffer becomes owned here, so release frees it like a raw-format block.
        if (ok) image->file_data = (uint8_t*)image->file_dsc.data;
        px_fs_close(&file);
        if (!ok) px_log(PxLogLevelWarn, "image: %s: %s", path, error);
        return ok;
    }
    // Raw header: magic and colour format in bytes 0 and 1, then flags, width, height and stride
    // as little-endian 16-bit values.
    PxImageHeader h{};
    if (ok) {
        h.magic = head[0];
        h.cf = head[1];
        h.flags = le16(head + 2);
        h.w = le16(head + 4);
        h.h = le16(head + 6);
        h.stride = le16(head + 8);
        PxColorFormat cf = (PxColorFormat)h.cf;
        ok = h.magic == PX_IMAGE_MAGIC && h.w > 0 && h.h > 0 &&
             (cf == PxColorFormatI1 || cf == PxColorFormatL8 || cf == PxColorFormatRgb888);
        // A stride of 0 means the natural row length; a nonzero stride shorter than that is
        // rejected.
        if (ok && h.stride != 0 && h.stride < px_image_natural_stride(cf, h.w)) ok = false;
    }
    if (ok) {
        PxColorFormat cf = (PxColorFormat)h.cf;
        uint32_t stride = h.stride != 0 ? h.stride : px_image_natural_stride(cf, h.w);
        // For a height of 20 and a stride of 32, this is 640 bytes for L8 or RGB888 and 648 for
        // I1.
        uint32_t size = (cf == PxColorFormatI1 ? 8 : 0) + stride * h.h;
        uint8_t* data = (uint8_t*)px_malloc(size);
        // The whole pixel block must be read; on a short read the buffer is freed and the image
        // gets no data.
        if (read_all(&file, data, size)) {
            image->file_data = data;
            image->file_dsc.header = h;
            image->file_dsc.data_size = size;
            image->file_dsc.data = data;
        } else {
            px_free(data);
            ok = false;
        }
    }
    px_fs_close(&file);
    if (!ok) px_log(PxLogLevelWarn, "image: cannot load %s", path);
    return ok;
}

// Content size is the descriptor's pixel size, or 0×0 without a source; the incoming width limit
// is ignored.
void image_measure(PxObj* obj, int32_t* w, int32_t* h) {
    PxImage* image = (PxImage*)obj;
    *w = image->dsc != nullptr ? image->dsc->header.w : 0;
    *h = image->dsc != nullptr ? image->dsc->header.h : 0;
}

void image_draw(PxObj* obj, PxDrawCtx* ctx) {
    PxImage* image = (PxImage*)obj;
    if (image->dsc == nullptr) return;
    PxArea box;
    px_obj_content_box(obj, &box);
    int32_t w = image->dsc->header.w;
    int32_t h = image->dsc->header.h;
    PxArea area = box;
    if (image->align == PxImageAlignCenter) {
        // Box width 100 and image width 40 give x1 = box.x1 + 30; an image larger than the box
        // overhangs both sides equally.
        area.x1 = box.x1 + (px_area_width(&box) - w) / 2;
        area.y1 = box.y1 + (px_area_height(&box) - h) / 2;
    }
    // Stretch keeps the whole content box as the target; every other mode uses the image's own
    // size from the chosen top-left corner.
    if (image->align != PxImageAlignStretch) {
        area.x2 = area.x1 + w - 1;
        area.y2 = area.y1 + h - 1;
    }
    // An empty target, such as stretching into a collapsed box, draws nothing.
    if (area.x2 < area.x1 || area.y2 < area.y1) return;
    PxImageDrawDsc dsc;
    dsc.opa = (uint8_t)px_obj_get_style_prop(obj, PxPartMain, PxStylePropImageOpa).num;
    dsc.recolor = px_obj_get_style_prop(obj, PxPartMain, PxStylePropImageRecolor).color;
    dsc.recolor_opa = (uint8_t)px_obj_get_style_prop(obj, PxPartMain, PxStylePropImageRecolorOpa).num;
    dsc.blend = (PxBlendMode)px_obj_get_style_prop(obj, PxPartMain, PxStylePropBlendMode).num;
    px_draw_image(ctx, &area, image->dsc, &dsc);
}

void image_constructor(const PxClass*, PxObj* obj) {
    // Images neither scroll nor take clicks unless a caller sets these flags again.
    obj->flags &= ~(uint32_t)(PxObjFlagScrollable | PxObjFlagClickable);
}

void image_destructor(const PxClass*, PxObj* obj) { release((PxImage*)obj); }

}  // namespace

const PxClass px_image_class = {
    "image", &px_obj_class, sizeof(PxImage), PX_SIZE_CONTENT, PX_SIZE_CONTENT, false,
    image_constructor, image_destructor, nullptr, image_draw, image_measure,
};

const PxClass px_canvas_class = {
    "canvas", &px_image_class, sizeof(PxCanvas), 0, 0, false, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Any pointer whose first byte is not the magic is treated as a path string by px_image_set_src.
bool px_image_src_is_dsc(const void* src) { return ((const uint8_t*)src)[0] == PX_IMAGE_MAGIC; }

PxObj* px_image_create(PxObj* parent) { return px_obj_create_of(&px_image_class, parent); }

void px_image_set_src(PxObj* obj, const void* src) {
    PxImage* image = as_image(obj);
    // Redraw and re-layout happen even for a repeated source, because the pixels or size behind it
    // may have changed.
    px_obj_invalidate(obj);
    px_obj_mark_layout_dirty(obj);
    if (src != nullptr && src == image->src) return;  // the same descriptor: only redraw
    release(image);
    if (src == nullptr) return;
    if (px_image_src_is_dsc(src)) {
        image->src = src;
        image->dsc = (const PxImageDsc*)src;
        return;
    }
    // The path is copied so the caller's string need not outlive the image; the copy becomes src,
    // so px_image_get_src returns it.
    char* path = px_strdup((const char*)src);
    if (load_file(image, path)) {
        image->path = path;
        image->src = path;
        image->dsc = &image->file_dsc;
    } else {
        px_free(path);
    }
}

const void* px_image_get_src(const PxObj* obj) { return as_image(obj)->src; }

void px_image_set_inner_align(PxObj* obj, PxImageAlign align) {
    PxImage* image = as_image(obj);
    px_check(align <= PxImageAlignStretch);
    image->align = (uint8_t)align;
    px_obj_invalidate(obj);
}

void px_image_set_antialias(PxObj* obj, bool) { as_image(obj); }

PxObj* px_canvas_create(PxObj* parent) { return px_obj_create_of(&px_canvas_class, parent); }

void px_canvas_set_buffer(PxObj* obj, void* buf, int32_t w, int32_t h, PxColorFormat cf) {
    PxCanvas* canvas = as_canvas(obj);
    px_check(buf != nullptr && w > 0 && h > 0 && w <= 0xffff && h <= 0xffff);
    px_check(cf == PxColorFormatI1 || cf == PxColorFormatL8 || cf == PxColorFormatRgb888);
    // Width and height are stored as 16-bit fields, which is why the check above limits them to
    // 0xffff.
    canvas->dsc.header = PxImageHeader{PX_IMAGE_MAGIC, (uint8_t)cf, 0, (uint16_t)w, (uint16_t)h,
                                       (uint16_t)px_image_natural_stride(cf, (uint32_t)w), 0};
    canvas->dsc.data_size = px_image_data_size(cf, (uint32_t)w, (uint32_t)h);
    canvas->dsc.data = (const uint8_t*)buf;
    // px_image_set_src returns early when src equals the current source; clearing it makes the
    // call release any previous file data and point dsc at this record.
    canvas->image.src = nullptr;  // force a new source even for the same record
    px_image_set_src(obj, &canvas->dsc);
}

void px_canvas_set_px(PxObj* obj, int32_t x, int32_t y, PxColor color) {
    PxCanvas* canvas = as_canvas(obj);
    const PxImageHeader* h = &canvas->dsc.header;
    px_check(canvas->dsc.data != nullptr && h->cf != PxColorFormatI1);
    // Coordinates outside the buffer are ignored without any effect.
    if (x < 0 || y < 0 || x >= h->w || y >= h->h) return;
    // The row start is y × stride bytes into the caller's buffer.
    uint8_t* p = (uint8_t*)canvas->dsc.data + (uint32_t)y * h->stride;
    if (h->cf == PxColorFormatL8) {
        p[x] = px_color_luma(color);
    } else {
        // RGB888 pixels are stored blue, green, red; x = 2 writes bytes 6 to 8 of the row.
        p += x * 3;
        p[0] = color.blue;
        p[1] = color.green;
        p[2] = color.red;
    }
    // Only this pixel is invalidated, in screen coordinates taken from the object's current
    // coords.
    PxArea a{obj->coords.x1 + x, obj->coords.y1 + y, obj->coords.x1 + x, obj->coords.y1 + y};
    px_obj_invalidate_area(obj, &a);
}

void px_canvas_fill_bg(PxObj* obj, PxColor color) {
    PxCanvas* canvas = as_canvas(obj);
    const PxImageHeader* h = &canvas->dsc.header;
    // Every pixel goes through px_canvas_set_px, so an I1 canvas fails its check and each pixel
    // also invalidates its own area.
    for (int32_t y = 0; y < h->h; y++) {
        for (int32_t x = 0; x < h->w; x++) px_canvas_set_px(obj, x, y, color);
    }
    px_obj_invalidate(obj);
}
