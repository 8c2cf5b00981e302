// The view modules on the running GUI: flex layouts, labels, images, progress bars,
// the animation player, the display mirror and the other module classes; themed
// screens rendered into both displays and compared with reference pictures and with
// what the panels show.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fonts/fonts.h"
#include "gui_picture.h"
#include "png_io.h"
#include "gui_run.h"
#include "kivo/core/memmgr.h"
#include "services/front_display/led_driver.h"
#include "services/gui/modules/anim_player.h"
#include "services/gui/modules/dialog.h"
#include "services/gui/modules/display_mirror.h"
#include "services/gui/modules/flex_layout.h"
#include "services/gui/modules/image.h"
#include "services/gui/modules/label.h"
#include "services/gui/modules/menu.h"
#include "services/gui/modules/mirror_card.h"
#include "services/gui/modules/module_classes.h"
#include "services/gui/modules/progress_bar.h"
#include "services/gui/modules/qr_code.h"
#include "services/gui/modules/status_view.h"
#include "services/gui/modules/title_card.h"
#include "services/gui/modules/var_item_list.h"

namespace fs = std::filesystem;

namespace {

// Root widget of the main layer on one display; every test builds its modules under it.
Widget* root_of(Gui* gui, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display);
}

// Creates the parent directories first, so files can be placed anywhere under the card directory.
void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Writes the low byte first: 0x1234 gives 34 12. put32 gives 0x12345678 as 78 56 34 12.
void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// An image file: the 12-byte header, then L8 pixels (value x * 16 + y).
std::vector<uint8_t> l8_image_file(int w, int h) {
    std::vector<uint8_t> b = {PX_IMAGE_MAGIC, PxColorFormatL8};
    put16(b, 0);
    put16(b, uint32_t(w));
    put16(b, uint32_t(h));
    put16(b, uint32_t(w));
    put16(b, 0);
    for(int y = 0; y < h; y++)
        for(int x = 0; x < w; x++) b.push_back(uint8_t(x * 16 + y));
    return b;
}

// An animation file of raw RGB888 frames, each shown for one display frame; frame k is
// filled with the blue, green, red bytes (k, 0x40, 0x80).
std::vector<uint8_t> anim_file_bytes(int w, int h, int frames, int fps) {
    const char name[] = "default";
    const uint32_t sections_length = 14 + sizeof(name) - 1;
    // Each frame is a 4-byte frame header (encoding, 1, 16-bit size) followed by w * h * 3 pixel
    // bytes. For 4 x 2 that is 4 + 24 = 28 bytes. Width, height and fps are stored in single
    // bytes, and the pixel size in 16 bits.
    const uint32_t frame_length = 4 + uint32_t(w * h * 3);
    std::vector<uint8_t> b(ANIM_FILE_SIGNATURE, &ANIM_FILE_SIGNATURE[8]);
    b.push_back(0);
    b.push_back(uint8_t(w));
    b.push_back(uint8_t(h));
    b.push_back(AnimFileColorFormatRgb888);
    b.push_back(uint8_t(fps));
    put16(b, 0);
    b.push_back(0);
    put32(b, sections_length);
    put32(b, frame_length * uint32_t(frames));
    put32(b, 1);
    put32(b, uint32_t(frames));
    put32(b, uint32_t(frames));
    put32(b, 0);
    put32(b, uint32_t(frames - 1));
    put32(b, ANIM_FILE_HEADER_SIZE + sections_length);
    b.push_back(0);
    b.insert(b.end(), name, name + sizeof(name));
    // Frame k's pixels repeat (k, 0x40, 0x80), so the frame shown can be read off its first byte.
    // k is cut to a byte.
    for(int k = 0; k < frames; k++) {
        b.push_back(AnimFileFrameEncodingRaw);
        b.push_back(1);
        put16(b, uint32_t(w * h * 3));
        for(int p = 0; p < w * h; p++) {
            b.push_back(uint8_t(k));
            b.push_back(0x40);
            b.push_back(0x80);
        }
    }
    return b;
}

// Each test gets its own temporary directory. card() is the root given to gui_run, so a path
// starting with /ext in the GUI refers to card()/ext here.
class GuiModulesTest : public ::testing::Test {
protected:
    fs::path card() const { return dir.path() / "card"; }
    TestDir dir;
};

// Each case expects positions i * (child_size + spacing): 0, 16, 32 for 10 + 6, and 0, 7, 14 for 7
// + 0. Each child is also expected to stretch across the whole cross axis.
TEST_F(GuiModulesTest, FlexSpacingAndChildSizing) {
    struct Case {
        FlexLayoutType type;
        int32_t spacing;
        int32_t child_size; // along the main axis
        std::vector<int32_t> positions; // along the main axis
    };
    const Case cases[] = {
        {FlexLayoutTypeColumn, 6, 10, {0, 16, 32}},
        {FlexLayoutTypeRow, 2, 10, {0, 12, 24}},
        {FlexLayoutTypeRow, 0, 7, {0, 7, 14}},
    };
    const auto run = gui_run(card(), [&](Gui* gui) {
        gui_locked(gui, [&] {
            for(const Case& c : cases) {
                // The spacing values 6, 2 and 0 differ, so the trace tells the cases apart.
                SCOPED_TRACE(c.spacing);
                FlexLayout* layout = flex_layout_alloc(root_of(gui, GuiDisplayIdBack), c.type);
                flex_layout_set_spacing(layout, c.spacing);
                std::vector<Widget*> children;
                for(size_t i = 0; i < c.positions.size(); i++) {
                    Widget* child = widget_alloc(flex_layout_get_base(layout));
                    if(c.type == FlexLayoutTypeColumn) {
                        widget_set_height(child, c.child_size);
                    } else {
                        widget_set_width(child, c.child_size);
                    }
                    children.push_back(child);
                }
                // Computes the layout at once, so positions can be read back without waiting for a
                // refresh.
                px_obj_update_layout(&flex_layout_get_base(layout)->base);
                for(size_t i = 0; i < children.size(); i++) {
                    PxObj* o = &children[i]->base;
                    if(c.type == FlexLayoutTypeColumn) {
                        EXPECT_EQ(px_obj_get_y(o), c.positions[i]);
                        EXPECT_EQ(px_obj_get_width(o), 148); // 100 % across a column
                    } else {
                        EXPECT_EQ(px_obj_get_x(o), c.positions[i]);
                        EXPECT_EQ(px_obj_get_height(o), 80); // 100 % across a row
                    }
                }
                // Each layout is freed, so the next case starts from an empty root.
                flex_layout_free(layout);
            }
            // A child of a plain widget is not resized by the flex rule.
            Widget* plain = widget_alloc(root_of(gui, GuiDisplayIdBack));
            Label* label = label_alloc(plain);
            label_set_text(label, "ab");
            px_obj_update_layout(&plain->base);
            EXPECT_LT(px_obj_get_width(&label_get_base(label)->base), 148);
            widget_free(plain);
        });
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST_F(GuiModulesTest, ProgressBarFillsItsValueInPercent) {
    const auto run = gui_run(card(), [&](Gui* gui) {
        gui_locked(gui, [&] {
            // The fill's width is value % of the 120-pixel holder: 50 gives 60, 25 gives 30. The
            // last step goes back down, which checks that the fill also shrinks. The height stays
            // at the full 10.
            Widget* holder = widget_alloc(root_of(gui, GuiDisplayIdBack));
            px_obj_set_size(&holder->base, 120, 10);
            ProgressBar* bar = progress_bar_alloc(holder);
            PxObj* fill = px_obj_get_child(&progress_bar_get_base(bar)->base, 0);
            ASSERT_TRUE(px_obj_has_class(fill, &progress_bar_fill_class));
            const std::pair<int32_t, int32_t> values[] = {{0, 0}, {50, 60}, {100, 120}, {25, 30}};
            for(const auto& [value, width] : values) {
                progress_bar_set_value(bar, value);
                px_obj_update_layout(&holder->base);
                EXPECT_EQ(px_obj_get_width(fill), width) << value;
                EXPECT_EQ(px_obj_get_height(fill), 10) << value;
            }
        });
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST_F(GuiModulesTest, ImageSourcesAndTheLoadErrorIcon) {
    // A 4 x 3 L8 file, put under the card so the GUI finds it as
    // /ext/apps_assets/shared/images/dot_4x3.bin.
    write_bytes(card() / "ext/apps_assets/shared/images/dot_4x3.bin", l8_image_file(4, 3));
    // A PNG file, and one with a damaged byte (refused: the load-error icon).
    Picture png_picture{5, 2, 3, std::vector<uint8_t>(5 * 2 * 3, 0x80)};
    fs::create_directories(card() / "ext/apps_assets/shared/images");
    ASSERT_TRUE(png_write((card() / "ext/apps_assets/shared/images/icon_5x2.png").string(), png_picture));
    {
        std::ifstream in(card() / "ext/apps_assets/shared/images/icon_5x2.png", std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Changes one byte near the end of the PNG, so this copy no longer decodes.
        bytes[bytes.size() - 20] ^= 0x40;
        write_bytes(card() / "ext/apps_assets/shared/images/damaged.png", bytes);
    }
    const auto run = gui_run(card(), [&](Gui* gui) {
        gui_locked(gui, [&] {
            Image* image = image_alloc(root_of(gui, GuiDisplayIdBack));
            PxObj* inner = px_obj_get_child(&image_get_base(image)->base, 0);
            struct Case {
                const char* source;
                bool loaded;
                int32_t width;
                int32_t height;
            };
            // A failed load shows the 9 x 9 load-error icon. Missing appears twice, the second
            // time after a good PNG, so a failure after a success still falls back to the icon.
            // Passing the icon's descriptor as the source counts as a success.
            const Case cases[] = {
                {"/ext/apps_assets/shared/images/missing.bin", false, 9, 9},
                {"/ext/apps_assets/shared/images/dot_4x3.bin", true, 4, 3},
                {"C:/ext/apps_assets/shared/images/dot_4x3.bin", true, 4, 3},
                {"/ext/apps_assets/shared/images/icon_5x2.png", true, 5, 2},
                {"/ext/apps_assets/shared/images/damaged.png", false, 9, 9},
                {"/ext/apps_assets/shared/images/missing.bin", false, 9, 9},
                {reinterpret_cast<const char*>(&widget_load_error_icon), true, 9, 9},
            };
            for(const Case& c : cases) {
                EXPECT_EQ(image_set_source(image, c.source), c.loaded);
                if(!c.loaded) {
                    // On failure the inner image must point to the shared icon descriptor itself,
                    // not to a copy of it.
                    EXPECT_EQ(px_image_get_src(inner), &widget_load_error_icon);
                }
                px_obj_update_layout(&image_get_base(image)->base);
                EXPECT_EQ(px_obj_get_width(&image_get_base(image)->base), c.width);
                EXPECT_EQ(px_obj_get_height(&image_get_base(image)->base), c.height);
            }
        });
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST_F(GuiModulesTest, LabelsKeepTheirOwnTextAndTakeTheThemeFonts) {
    const auto run = gui_run(card(), [&](Gui* gui) {
        gui_locked(gui, [&] {
            for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
                Label* label = label_alloc(root_of(gui, display));
                PxObj* obj = &label_get_base(label)->base;
                PxObj* inner = px_obj_get_child(obj, 0);
                char buffer[16] = "first";
                label_set_text(label, buffer);
                // The buffer is changed after label_set_text, so an unchanged "first" shows that
                // the label keeps its own copy of the text.
                strcpy(buffer, "changed");
                EXPECT_STREQ(px_label_get_text(inner), "first");
                // printf-style formatting, with %% giving a literal percent sign: "42%".
                label_set_text_fmt(label, "%d%%", 42);
                EXPECT_STREQ(px_label_get_text(inner), "42%");
                const PxFont* sizes[3] = {px_theme_get_font_small(obj), px_theme_get_font_normal(obj),
                                          px_theme_get_font_large(obj)};
                for(int s = 0; s < 3; s++) {
                    // LabelFontSize values 0, 1 and 2 are expected to map to the theme's small,
                    // normal and large fonts, in the order of the sizes array.
                    label_set_text_font_size(label, LabelFontSize(s));
                    EXPECT_EQ(px_obj_get_style_text_font(inner, PxPartMain), sizes[s]);
                }
                // The colour is 0xAARRGGBB: the top byte 0x80 becomes the text opacity, and 0x77
                // the red channel.
                label_set_text_color(label, 0x80777777);
                EXPECT_EQ(px_obj_get_style_text_opa(inner, PxPartMain), 0x80);
                EXPECT_EQ(px_obj_get_style_text_color(inner, PxPartMain).red, 0x77);
                // The time given with the long mode becomes the label's animation duration.
                label_set_long_content_mode(label, LabelLongContentModeScrollCircular, 1500);
                EXPECT_EQ(px_label_get_long_mode(inner), PxLabelLongModeScrollCircular);
                EXPECT_EQ(px_obj_get_style_anim_duration(inner, PxPartMain), 1500u);
                // A label given a width fills it; back to content, it hugs its text.
                widget_set_width(label_get_base(label), 60);
                px_obj_update_layout(obj);
                EXPECT_EQ(px_obj_get_width(inner), 60);
                widget_set_size_content(label_get_base(label));
                px_obj_update_layout(obj);
                EXPECT_EQ(px_obj_get_width(inner), px_obj_get_width(obj));
                EXPECT_LT(px_obj_get_width(inner), 60);
            }
            // The themes differ per display: the front display's normal font is lv_font_tiny5_8,
            // the back display's lv_font_ark_regular_10.
            EXPECT_EQ(px_theme_get_font_normal(&root_of(gui, GuiDisplayIdFront)->base), &lv_font_tiny5_8);
            EXPECT_EQ(px_theme_get_font_normal(&root_of(gui, GuiDisplayIdBack)->base), &lv_font_ark_regular_10);
        });
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// Style values that the theme rules give each class on each display.
TEST_F(GuiModulesTest, ThemesStyleObjectsByExactClass) {
    const auto run = gui_run(card(), [&](Gui* gui) {
        gui_locked(gui, [&] {
            Widget* back = root_of(gui, GuiDisplayIdBack);
            Widget* front = root_of(gui, GuiDisplayIdFront);
            auto text_rgb = [](PxObj* o) {
                const PxColor c = px_obj_get_style_text_color(o, PxPartMain);
                return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue;
            };
            auto bg_rgb = [](PxObj* o) {
                const PxColor c = px_obj_get_style_bg_color(o, PxPartMain);
                return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue;
            };
            // Containers grey, labels white.
            EXPECT_EQ(text_rgb(&widget_alloc(back)->base), 0xAAAAAAu);
            EXPECT_EQ(text_rgb(&widget_alloc(front)->base), 0x666666u);
            EXPECT_EQ(text_rgb(&label_get_base(label_alloc(back))->base), 0xFFFFFFu);
            EXPECT_EQ(text_rgb(&label_get_base(label_alloc(front))->base), 0xFFFFFFu);
            // A flex layout gets no style: its text comes from its parent.
            FlexLayout* flex = flex_layout_alloc(widget_alloc(back), FlexLayoutTypeRow);
            // The flex layout's parent is a back widget, so the 0xAAAAAA seen here comes from
            // inheritance.
            EXPECT_EQ(text_rgb(&flex_layout_get_base(flex)->base), 0xAAAAAAu);
            // Progress bars.
            ProgressBar* back_bar = progress_bar_alloc(back);
            PxObj* back_track = &progress_bar_get_base(back_bar)->base;
            PxObj* back_fill = px_obj_get_child(back_track, 0);
            // An opacity of 51 is 255 / 5, a faint track under the opaque white fill.
            EXPECT_EQ(px_obj_get_style_bg_opa(back_track, PxPartMain), 51);
            EXPECT_EQ(px_obj_get_style_radius(back_track, PxPartMain), 3);
            EXPECT_EQ(px_obj_get_style_bg_opa(back_fill, PxPartMain), 255);
            EXPECT_EQ(bg_rgb(back_fill), 0xFFFFFFu);
            PxObj* front_track = &progress_bar_get_base(progress_bar_alloc(front))->base;
            PxObj* front_fill = px_obj_get_child(front_track, 0);
            EXPECT_EQ(bg_rgb(front_track), 0x333333u);
            // The front fill is a horizontal gradient from 0x104224 to 0x16A34A, the same greens
            // the gradients render scene draws.
            EXPECT_EQ(bg_rgb(front_fill), 0x104224u);
            EXPECT_EQ(px_obj_get_style_bg_grad_dir(front_fill, PxPartMain), PxGradDirHor);
            const PxColor grad = px_obj_get_style_bg_grad_color(front_fill, PxPartMain);
            EXPECT_EQ(uint32_t(grad.red) << 16 | uint32_t(grad.green) << 8 | grad.blue, 0x16A34Au);
            // A library bar: the indicator is white text-focused; the main part normal.
            PxObj* lib_bar = px_bar_create(&back->base);
            EXPECT_EQ(text_rgb(lib_bar), 0xAAAAAAu);
            // Status view parts are placed by the theme.
            StatusView* status = status_view_alloc(back);
            PxObj* status_obj = &status_view_get_base(status)->base;
            PxObj* icon = px_obj_get_child(status_obj, 0);
            PxObj* header = px_obj_get_child(status_obj, 1);
            // The back status view's icon is centred and lifted 15 pixels, with the header 2
            // pixels down. On the front, the header is placed at the left middle instead.
            EXPECT_EQ(px_obj_get_style_align(icon, PxPartMain), PxAlignCenter);
            EXPECT_EQ(px_obj_get_style_y(icon, PxPartMain), -15);
            EXPECT_EQ(px_obj_get_style_y(header, PxPartMain), 2);
            StatusView* front_status = status_view_alloc(front);
            PxObj* front_header = px_obj_get_child(&status_view_get_base(front_status)->base, 1);
            EXPECT_EQ(px_obj_get_style_align(front_header, PxPartMain), PxAlignLeftMid);
            EXPECT_EQ(px_obj_get_style_x(front_header, PxPartMain), 10);
            // Title cards: the large title font on the back, the regular 10 on the front.
            EXPECT_EQ(px_obj_get_style_text_font(&title_card_get_base(title_card_alloc(back))->base, PxPartMain),
                      &lv_font_ark_regular_20);
            EXPECT_EQ(px_obj_get_style_text_font(&title_card_get_base(title_card_alloc(front))->base, PxPartMain),
                      &lv_font_ark_regular_10);
            // The QR-code card on the back: white, rounded, padded all round; the code
            // inside is the library's QR-code object and gets no style.
            QRCode* qr = qr_code_alloc(back);
            PxObj* qr_card = &qr_code_get_base(qr)->base;
            EXPECT_STREQ(px_obj_get_class(qr_card)->name, "widget-qr_code");
            EXPECT_EQ(px_obj_get_style_radius(qr_card, PxPartMain), 4);
            EXPECT_EQ(px_obj_get_style_bg_opa(qr_card, PxPartMain), 255);
            EXPECT_EQ(bg_rgb(qr_card), 0xFFFFFFu);
            // The 4-pixel padding on every side of the white card is the QR code's quiet zone.
            EXPECT_EQ(px_obj_get_style_pad_left(qr_card, PxPartMain), 4);
            EXPECT_EQ(px_obj_get_style_pad_right(qr_card, PxPartMain), 4);
            EXPECT_EQ(px_obj_get_style_pad_top(qr_card, PxPartMain), 4);
            EXPECT_EQ(px_obj_get_style_pad_bottom(qr_card, PxPartMain), 4);
            ASSERT_EQ(px_obj_get_child_count(qr_card), 1u);
            PxObj* qr_obj = px_obj_get_child(qr_card, 0);
            EXPECT_STREQ(px_obj_get_class(qr_obj)->name, "qr_code-qr");
            EXPECT_TRUE(px_obj_is_instance_of(qr_obj, &px_qrcode_class));
            EXPECT_EQ(px_obj_get_style_radius(qr_obj, PxPartMain), 0);
            // Neither the QR object inside the back card nor the front QR-code module gets a
            // radius.
            EXPECT_EQ(px_obj_get_style_radius(&qr_code_get_base(qr_code_alloc(front))->base, PxPartMain), 0);
            // The dialog's flow comes from the theme: a column on the back, a row on the front.
            EXPECT_EQ(px_obj_get_style_flex_flow(&dialog_get_base(dialog_alloc(back))->base, PxPartMain),
                      PxFlexFlowColumn);
            EXPECT_EQ(px_obj_get_style_flex_flow(&dialog_get_base(dialog_alloc(front))->base, PxPartMain),
                      PxFlexFlowRow);
        });
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST_F(GuiModulesTest, AnimationPlayerSourceChanges) {
    write_bytes(card() / "ext/anim/a.anim", anim_file_bytes(4, 2, 5, 10));
    write_bytes(card() / "ext/anim/b.anim", anim_file_bytes(3, 3, 4, 20));
    struct Frames {
        std::vector<size_t> indices;
    } frames;
    const auto run = gui_run(card(), [&](Gui* gui) {
        AnimPlayer* player = nullptr;
        PxObj* canvas = nullptr;
        auto on_frame = [](AnimPlayer*, const AnimFileFrameInfo* info, void* context) {
            static_cast<Frames*>(context)->indices.push_back(info->index);
        };
        gui_locked(gui, [&] {
            player = anim_player_alloc(root_of(gui, GuiDisplayIdFront));
            canvas = px_obj_get_child(&anim_player_get_base(player)->base, 0);
            anim_player_set_frame_callback(player, on_frame, &frames);
            // Before any source is set, start, pause and choosing a section all fail.
            EXPECT_FALSE(anim_player_start(player));
            EXPECT_FALSE(anim_player_pause(player));
            EXPECT_FALSE(anim_player_set_section(player, AnimFilePlayFlagLoop, "default"));
            EXPECT_TRUE(anim_player_set_source(player, "/ext/anim/a.anim"));
        });
        // a.anim plays at 10 fps, one frame per 100 ms. With a frame at once, 250 ms gives at
        // least the frames at 0, 100 and 200.
        gui_settle(250); // a frame at once, then one every 100 ms
        const size_t shown = frames.indices.size();
        EXPECT_GE(shown, 3u);
        gui_locked(gui, [&] {
            // The same path again keeps the animation running where it is.
            EXPECT_TRUE(anim_player_set_source(player, "/ext/anim/a.anim"));
        });
        gui_settle(100);
        ASSERT_GT(frames.indices.size(), shown);
        // Setting the same source again must not restart the animation: the next reported index
        // follows the last one.
        EXPECT_EQ(frames.indices[shown], frames.indices[shown - 1] + 1);
        gui_locked(gui, [&] {
            const auto* dsc = static_cast<const PxImageDsc*>(px_image_get_src(canvas));
            EXPECT_EQ(dsc->header.w, 4);
            EXPECT_EQ(dsc->header.cf, PxColorFormatRgb888);
            // Another path restarts on the default section.
            frames.indices.clear();
            EXPECT_TRUE(anim_player_set_source(player, "/ext/anim/b.anim"));
        });
        // b.anim runs at 20 fps, 50 ms per frame, so 120 ms yields at least three callbacks.
        gui_settle(120);
        // The first frame and the step to the second both report display frame 0.
        ASSERT_GE(frames.indices.size(), 3u);
        EXPECT_EQ(frames.indices[0], 0u);
        EXPECT_EQ(frames.indices[1], 0u);
        EXPECT_EQ(frames.indices[2], 1u);
        std::vector<uint8_t> last;
        gui_locked(gui, [&] {
            const auto* dsc = static_cast<const PxImageDsc*>(px_image_get_src(canvas));
            EXPECT_EQ(dsc->header.w, 3);
            // The last frame's bytes are kept, so that stopping with a null source can be checked
            // to leave the picture unchanged.
            last.assign(dsc->data, dsc->data + dsc->data_size);
            // Null stops the player, drops the file and keeps the last frame.
            EXPECT_FALSE(anim_player_set_source(player, nullptr));
            frames.indices.clear();
            // With the file dropped, start has nothing to play and fails, and no frames arrive
            // during the next 200 ms.
            EXPECT_FALSE(anim_player_start(player));
        });
        gui_settle(200);
        EXPECT_TRUE(frames.indices.empty());
        gui_locked(gui, [&] {
            const auto* dsc = static_cast<const PxImageDsc*>(px_image_get_src(canvas));
            EXPECT_EQ(dsc->header.w, 3);
            EXPECT_EQ(std::vector<uint8_t>(dsc->data, dsc->data + dsc->data_size), last);
            // A missing file shows the load-error icon.
            EXPECT_FALSE(anim_player_set_source(player, "/ext/anim/missing.anim"));
            const auto* icon = static_cast<const PxImageDsc*>(px_image_get_src(canvas));
            // On failure, the canvas shows the 1-bit, 9 x 9 load-error icon with the same pixel
            // data as the shared descriptor.
            EXPECT_EQ(icon->header.w, 9);
            EXPECT_EQ(icon->header.h, 9);
            EXPECT_EQ(icon->header.cf, PxColorFormatI1);
            EXPECT_EQ(std::memcmp(icon->data, widget_load_error_icon.data, widget_load_error_icon.data_size), 0);
            // The player is freed while the lock is still held, before gui_run returns.
            widget_free(anim_player_get_base(player));
        });
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST_F(GuiModulesTest, DeletingModulesReturnsTheirMemory) {
    write_bytes(card() / "ext/anim/a.anim", anim_file_bytes(4, 2, 5, 10));
    struct Case {
        const char* name;
        std::function<void(Widget*)> build;
    };
    // Each case builds one module with enough content to make it allocate: long text, a file, a
    // value, a section, items or a QR payload.
    const std::vector<Case> cases = {
        {"label", [](Widget* root) { label_set_text(label_alloc(root), "a text long enough to need its own block"); }},
        {"image", [](Widget* root) { image_set_source(image_alloc(root), "/ext/missing.bin"); }},
        {"progress bar", [](Widget* root) { progress_bar_set_value(progress_bar_alloc(root), 30); }},
        {"animation player", [](Widget* root) { anim_player_set_source(anim_player_alloc(root), "/ext/anim/a.anim"); }},
        {"mirror card", [](Widget* root) { mirror_card_alloc(root); }},
        {"menu", [](Widget* root) { menu_add_item(menu_alloc(root), nullptr, "/ext/anim/a.anim", "Item", "sub"); }},
        {"variable item list",
         [](Widget* root) {
             const char* choices[] = {"on", "off"};
             var_item_list_add_item(var_item_list_alloc(root), "Mode", choices, 2, 1, " x");
         }},
        {"dialog", [](Widget* root) { dialog_set_text(dialog_alloc(root), "Main", "Sub"); }},
        {"qr code", [](Widget* root) { qr_code_set_content(qr_code_alloc(root), "https://pendrix.example/update"); }},
    };
    const auto run = gui_run(card(), [&](Gui* gui) {
        gui_settle(50);
        // Containers keep the capacity of their lists (a parent's children, a display's
        // event callbacks), so each case runs once to warm up and is measured the second time.
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            size_t free_after[2] = {};
            size_t free_before = 0;
            for(int round = 0; round < 2; round++) {
                // The GUI lock is held for every change to the object tree and released for
                // gui_settle, so the GUI can draw and finish deferred work in between.
                gui_lock(gui);
                free_before = memmgr_get_free_heap();
                // A fresh root widget holds each case, so freeing that one widget removes
                // everything the case built.
                Widget* root = widget_alloc(root_of(gui, GuiDisplayIdBack));
                c.build(root);
                gui_unlock(gui);
                gui_settle(50);
                gui_lock(gui);
                widget_free(root);
                gui_unlock(gui);
                gui_settle(50);
                free_after[round] = memmgr_get_free_heap();
            }
            // free_before is overwritten in the second round, so the check compares the heap
            // before and after that round only. What the first round keeps for grown containers is
            // not counted.
            EXPECT_EQ(free_after[1], free_before);
        }
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// The updater's screens as they look halfway through, on both displays: the frames the
// GUI flushed match the references, and the panels show those frames.
TEST_F(GuiModulesTest, ThemedScreensReachThePanels) {
    std::vector<uint8_t> back_frame, front_frame;
    const auto run = gui_run(card(), [&](Gui* gui) {
        gui_locked(gui, [&] {
            // Back screen: a centred column with 4-pixel gaps holding the error icon of a missing
            // image, a title, a small grey status line, and a 6-high bar at 50 %.
            FlexLayout* column = flex_layout_alloc(root_of(gui, GuiDisplayIdBack), FlexLayoutTypeColumn);
            flex_layout_set_spacing(column, 4);
            flex_layout_set_align(column, FlexLayoutAlignCenter, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
            widget_set_padding(flex_layout_get_base(column), 8, 8, 0, 0);
            Image* icon = image_alloc(flex_layout_get_base(column));
            widget_set_size_content(image_get_base(icon));
            image_set_source(icon, "/ext/apps_assets/shared/images/missing.bin");
            Label* title = label_alloc(flex_layout_get_base(column));
            widget_set_size_content(label_get_base(title));
            label_set_text(title, "Installing");
            Label* status = label_alloc(flex_layout_get_base(column));
            widget_set_size_content(label_get_base(status));
            label_set_text_font_size(status, LabelFontSizeSmall);
            label_set_text_color(status, 0xFF777777);
            label_set_text_fmt(status, "Firmware %d%%", 50);
            ProgressBar* bar = progress_bar_alloc(flex_layout_get_base(column));
            widget_set_height(progress_bar_get_base(bar), 6);
            progress_bar_set_value(bar, 50);

            // Front screen: a row with the percentage text and a 4-high bar. The bar's flex grow
            // of 1 makes it take the rest of the 72-pixel width.
            FlexLayout* row = flex_layout_alloc(root_of(gui, GuiDisplayIdFront), FlexLayoutTypeRow);
            flex_layout_set_spacing(row, 2);
            flex_layout_set_align(row, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
            widget_set_padding(flex_layout_get_base(row), 2, 2, 0, 0);
            Label* percent = label_alloc(flex_layout_get_base(row));
            widget_set_size_content(label_get_base(percent));
            label_set_text(percent, "50%");
            ProgressBar* front_bar = progress_bar_alloc(flex_layout_get_base(row));
            widget_set_height(progress_bar_get_base(front_bar), 4);
            px_obj_set_flex_grow(&progress_bar_get_base(front_bar)->base, 1);
            progress_bar_set_value(front_bar, 50);
        });
        gui_settle(200);
        gui_locked(gui, [&] {
            const GuiDisplay& b = gui->displays[GuiDisplayIdBack];
            const GuiDisplay& f = gui->displays[GuiDisplayIdFront];
            // The back buffer is read as 160 * 80 bytes, one byte per pixel. The front buffer is
            // copied whole and compared as 72 x 16 colour pixels.
            back_frame.assign(b.draw_buffer, b.draw_buffer + 160 * 80);
            front_frame.assign(f.draw_buffer, f.draw_buffer + GUI_FRONT_BUFFER_SIZE);
        });
    });
    ASSERT_EQ(run.status, 0) << run.log;
    expect_gui_picture(back_frame.data(), 160, 80, false, "updater_back");
    expect_gui_picture(front_frame.data(), 72, 16, true, "updater_front");

    // The back panel shows the frame in 4-bit grey.
    const std::vector<uint8_t>& levels = gui_run_back_levels();
    ASSERT_EQ(levels.size(), back_frame.size());
    size_t wrong = 0;
    // The back panel gets the top 4 bits of each byte, so 0xA7 must show as level 10.
    for(size_t i = 0; i < levels.size(); i++) wrong += levels[i] != (back_frame[i] >> 4);
    EXPECT_EQ(wrong, 0u);
    // The front matrix shows the frame through the gamma table at full brightness.
    std::vector<uint16_t> gamma(256);
    // The expected PWM values come from a 256-entry gamma table built at 100 % brightness.
    front_display_gamma_lut_generate(gamma.data(), FRONT_DISPLAY_GAMMA, 100);
    const std::vector<uint16_t>& pwm = gui_run_front_pwm();
    ASSERT_EQ(pwm.size(), size_t(72 * 16 * 3));
    wrong = 0;
    for(size_t p = 0; p < 72 * 16; p++) {
        // Each frame pixel is stored as blue, green, red bytes, while the PWM buffer holds red,
        // green, blue, so channel 0 is compared with frame byte 2.
        wrong += pwm[3 * p] != gamma[front_frame[3 * p + 2]];
        wrong += pwm[3 * p + 1] != gamma[front_frame[3 * p + 1]];
        wrong += pwm[3 * p + 2] != gamma[front_frame[3 * p]];
    }
    EXPECT_EQ(wrong, 0u);
}

// The QR-code module under the back theme: a version-3 code (29 modules, two pixels
// each) in its white card with the padding as quiet zone, centred on the black screen.
TEST_F(GuiModulesTest, QrCodeCardOnTheBack) {
    std::vector<uint8_t> back_frame;
    // Both flags start at the value the test would reject, so the checks fail if the GUI code
    // never assigns them.
    bool set = false, too_long = true;
    const auto run = gui_run(card(), [&](Gui* gui) {
        gui_locked(gui, [&] {
            QRCode* qr = qr_code_alloc(root_of(gui, GuiDisplayIdBack));
            widget_set_align(qr_code_get_base(qr), AlignCenter);
            // A size of 58 gives each of the 29 modules 2 pixels.
            qr_code_set_size(qr, 58);
            set = qr_code_set_content(qr, "https://pendrix.example/update");
            const std::string huge(3000, 'x');
            // 3000 bytes fit no QR version, so this call fails and the earlier code stays on
            // screen for the picture.
            too_long = qr_code_set_content(qr, huge.c_str());
        });
        gui_settle(100);
        gui_locked(gui, [&] {
            const GuiDisplay& b = gui->displays[GuiDisplayIdBack];
            back_frame.assign(b.draw_buffer, b.draw_buffer + 160 * 80);
        });
    });
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(set);
    EXPECT_FALSE(too_long) << "3000 bytes fit no symbol; the code shown stays";
    expect_gui_picture(back_frame.data(), 160, 80, false, "qr_code_back");
}

TEST_F(GuiModulesTest, TheMirrorCardShowsTheFrontOnTheBackEverySecondFrontRefresh) {
    std::vector<uint8_t> back_frame;
    const auto run = gui_run(card(), [&](Gui* gui) {
        gui_locked(gui, [&] {
            Widget* front = widget_alloc(root_of(gui, GuiDisplayIdFront));
            // The colour is 0xAARRGGBB, an opaque green behind the front's "HI" label.
            widget_set_background_color(front, 0xFF00FF00);
            Label* text = label_alloc(front);
            label_set_text(text, "HI");
            MirrorCard* card = mirror_card_alloc(root_of(gui, GuiDisplayIdBack));
            mirror_card_set_header(card, "Front");
            mirror_card_set_footer(card, "Now", "live");
        });
        // After 300 ms the mirror is drawn. The counters read here are the baseline for the
        // measured 320 ms.
        gui_settle(300);
        uint32_t back_frames = 0, front_refreshes = 0;
        gui_locked(gui, [&] {
            const GuiDisplay& b = gui->displays[GuiDisplayIdBack];
            back_frame.assign(b.draw_buffer, b.draw_buffer + 160 * 80);
            back_frames = px_display_get_refresh_stats(b.display)->frames;
            front_refreshes = px_display_get_refresh_stats(gui->displays[GuiDisplayIdFront].display)->refreshes;
        });
        // With nothing else changing, the back redraws the mirror after every second
        // refresh of the front.
        gui_settle(320);
        gui_locked(gui, [&] {
            const uint32_t front = px_display_get_refresh_stats(gui->displays[GuiDisplayIdFront].display)->refreshes -
                                   front_refreshes;
            const uint32_t back = px_display_get_refresh_stats(gui->displays[GuiDisplayIdBack].display)->frames -
                                  back_frames;
            // The front refreshes about every 16 ms, so 320 ms gives 20 refreshes, with 19 to 21
            // allowed for timing.
            EXPECT_GE(front, 19u);
            EXPECT_LE(front, 21u);
            // The back should redraw once for every two front refreshes: about 10 frames for 20
            // refreshes, give or take one.
            EXPECT_GE(back, front / 2 - 1);
            EXPECT_LE(back, front / 2 + 1);
        });
    });
    ASSERT_EQ(run.status, 0) << run.log;
    expect_gui_picture(back_frame.data(), 160, 80, false, "mirror_card_back");
}

} // namespace
