/*
 * Turns either a folder of PNG files or an animated GIF into the frames of an Animation, each
 * frame a full width × height RGB buffer. PNG pictures are read as RGBA and flattened over black,
 * and the first picture sets the size that later ones must match. GIF pictures are drawn in file
 * order onto one canvas that persists between pictures, following each picture's transparency and
 * disposal mode. The canvas is copied out as a frame after every picture. Both loaders append to
 * anim->frames, set width and height, and report failure through *error.
 */
#include "anim_input.h"

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace anim_tool {

namespace {

// Flattens alpha over black by scaling each colour channel by alpha/255 in int arithmetic: red 200
// at alpha 128 gives 25600 / 255 = 100.
bool read_png(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgb, std::string* error) {
    png_image image;
    // libpng's simplified API needs a zeroed struct with only the version set before begin_read.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&image, path.c_str())) {
        *error = path + ": not a readable PNG picture (" + image.message + ")";
        return false;
    }
    // Asking for RGBA makes libpng convert palette, grey and 16-bit pictures, so the loop below
    // handles a single 4-byte layout.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, which is what the index arithmetic below
    // assumes.
    if(!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        *error = path + ": broken PNG picture (" + image.message + ")";
        png_image_free(&image);
        return false;
    }
    *w = (int)image.width;
    *h = (int)image.height;
    rgb->resize((size_t)*w * *h * 3);
    for(size_t i = 0; i < (size_t)*w * *h; i++)
        for(int c = 0; c < 3; c++) (*rgb)[i * 3 + c] = (uint8_t)(rgba[i * 4 + c] * rgba[i * 4 + 3] / 255);
    return true;
}

} // namespace

// The error_code form of directory_iterator does not throw. On failure it yields no entries and
// sets ec, which is checked after the loop.
bool load_png_frames(const std::string& dir, Animation* anim, std::string* error) {
    std::error_code ec;
    std::vector<std::string> files;
    for(const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string ext = e.path().extension().string();
        // The extension is compared in lower case, so ".PNG" files count too.
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if(e.is_regular_file() && ext == ".png") files.push_back(e.path().string());
    }
    if(ec) {
        *error = dir + ": cannot read the folder (" + ec.message() + ")";
        return false;
    }
    if(files.empty()) {
        *error = dir + ": no PNG pictures in the folder";
        return false;
    }
    // Directory order is unspecified, so paths are sorted plainly as strings: "f10.png" comes
    // before "f2.png" unless numbers are zero-padded.
    std::sort(files.begin(), files.end());
    for(const std::string& file : files) {
        Frame f;
        int w = 0, h = 0;
        if(!read_png(file, &w, &h, &f.rgb, error)) return false;
        if(anim->frames.empty()) {
            anim->width = w;
            anim->height = h;
        } else if(w != anim->width || h != anim->height) {
            *error = file + ": " + std::to_string(w) + " x " + std::to_string(h) + " pixels, but the first picture has " +
                     std::to_string(anim->width) + " x " + std::to_string(anim->height);
            return false;
        }
        // The first picture sets the size and every later one must equal it, so this bound in
        // effect only tests the first.
        if(w > 255 || h > 255) {
            *error = file + ": pictures may be at most 255 x 255 pixels";
            return false;
        }
        anim->frames.push_back(std::move(f));
    }
    return true;
}

bool load_gif_frames(const std::string& path, Animation* anim, std::string* error) {
    int code = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &code);
    if(gif == nullptr) {
        *error = path + ": not a readable GIF (" + GifErrorString(code) + ")";
        return false;
    }
    if(DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
        *error = path + ": broken GIF (" + (gif->Error ? GifErrorString(gif->Error) : "no pictures") + ")";
        DGifCloseFile(gif, &code);
        return false;
    }
    // The logical screen size is used, not each picture's own rectangle. Pictures are placed on
    // the screen by their Left/Top offsets.
    const int w = gif->SWidth, h = gif->SHeight;
    if(w < 1 || h < 1 || w > 255 || h > 255) {
        *error = path + ": pictures must be 1 to 255 pixels wide and high";
        DGifCloseFile(gif, &code);
        return false;
    }
    anim->width = w;
    anim->height = h;
    // The canvas starts black, and so do areas that no picture has drawn yet.
    std::vector<uint8_t> canvas((size_t)w * h * 3, 0);
    for(int n = 0; n < gif->ImageCount; n++) {
        const SavedImage& img = gif->SavedImages[n];
        GraphicsControlBlock gcb;
        // These are the values used for a picture that carries no graphics control block: no
        // delay, no transparency, no disposal.
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.DelayTime = 0;
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, n, &gcb);
        // A picture's local colour table takes precedence over the global one.
        const ColorMapObject* map = img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : gif->SColorMap;
        if(map == nullptr) {
            *error = path + ": picture " + std::to_string(n + 1) + " has no colour table";
            DGifCloseFile(gif, &code);
            return false;
        }
        // Snapshot of the canvas before this picture draws, restored afterwards for
        // DISPOSE_PREVIOUS.
        const std::vector<uint8_t> before = canvas;
        const GifImageDesc& d = img.ImageDesc;
        for(int y = 0; y < d.Height; y++) {
            for(int x = 0; x < d.Width; x++) {
                const int cx = d.Left + x, cy = d.Top + y;
                // Parts of a picture that stick out past the logical screen are clipped.
                if(cx < 0 || cy < 0 || cx >= w || cy >= h) continue;
                const int index = img.RasterBits[(size_t)y * d.Width + x];
                // Transparent pixels and indices beyond the colour table leave whatever the canvas
                // already holds. NO_TRANSPARENT_COLOR is negative and never matches.
                if(index == gcb.TransparentColor || index >= map->ColorCount) continue;
                uint8_t* p = &canvas[((size_t)cy * w + cx) * 3];
                p[0] = map->Colors[index].Red;
                p[1] = map->Colors[index].Green;
                p[2] = map->Colors[index].Blue;
            }
        }
        Frame f;
        // The frame shows the canvas after drawing, before this picture's disposal. Disposal only
        // affects what the next picture draws over.
        f.rgb = canvas;
        // Delays are hundredths of a second.
        f.duration = std::clamp((int)std::lround(gcb.DelayTime * anim->fps / 100.0), 1, 255);
        anim->frames.push_back(std::move(f));
        // Background disposal clears the picture's rectangle to black, not to the GIF's background
        // colour.
        if(gcb.DisposalMode == DISPOSE_BACKGROUND) {
            for(int y = 0; y < d.Height; y++)
                for(int x = 0; x < d.Width; x++) {
                    const int cx = d.Left + x, cy = d.Top + y;
                    if(cx >= 0 && cy >= 0 && cx < w && cy < h) memset(&canvas[((size_t)cy * w + cx) * 3], 0, 3);
                }
        } else if(gcb.DisposalMode == DISPOSE_PREVIOUS) {
            canvas = before;
        }
    }
    DGifCloseFile(gif, &code);
    return true;
}

} // namespace anim_tool
