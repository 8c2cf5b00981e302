// The front display's theme (72 x 16 colour LED matrix): dim grey text in
// containers, white text in labels, no scrollbars, a green progress fill.
#include <stdlib.h>

#include "kivo/core/check.h"
#include "fonts/fonts.h"
#include "pixa_addons/themes/pixa_theme_i.h"
#include "pixa_addons/themes/pixa_themes.h"
#include "services/gui/modules/module_classes.h"

// Only PxStyle members may go here, because pixa_theme_front_init_styles walks the struct as an
// array of PxStyle and takes its length from the struct size. A field of any other type would
// break that count and the cast.
typedef struct {
    PxStyle screen;
    PxStyle normal;
    PxStyle focused;
    PxStyle disabled;
    PxStyle transparent;
    PxStyle transparent_all;
    PxStyle scrollbar;
    PxStyle menu_item;
    PxStyle menu_icon;
    PxStyle menu_icon_animated;
    PxStyle menu_sublabel;
    PxStyle menu_arrow;
    PxStyle submenu;
    PxStyle submenu_cursor;
    PxStyle dialog;
    PxStyle dialog_text;
    PxStyle var_item_editor;
    PxStyle timer_label;
    PxStyle margin_right;
    PxStyle title_card;
    PxStyle slider_view_image;
    PxStyle slider_view_text_container;
    PxStyle progress_bar;
    PxStyle progress_bar_fill;
    PxStyle status_view_icon;
    PxStyle status_view_header;
    PxStyle status_view_additional_text;
} PixaThemeFrontStyles;

// base comes first so the PxTheme pointer handed out by pixa_theme_front_alloc points at the start
// of the whole object. That is what lets pixa_theme_front_apply cast it back to PixaThemeFront and
// reach the styles.
typedef struct {
    PxTheme base;
    PixaThemeFrontStyles styles;
} PixaThemeFront;

// Runs once from pixa_theme_front_alloc and must come after the base fonts are set, since the
// normal style copies theme->base.font_normal. Every style is initialised first, and only then are
// its properties set.
static void pixa_theme_front_init_styles(PixaThemeFront* theme) {
    PixaThemeFrontStyles* s = &theme->styles;
    PxStyle* all = reinterpret_cast<PxStyle*>(s);
    // The count is the struct size divided by one PxStyle: the 27 members give 27 calls of
    // px_style_init, one per style.
    for(size_t i = 0; i < sizeof(PixaThemeFrontStyles) / sizeof(PxStyle); i++) px_style_init(&all[i]);

    pixa_theme_bg(&s->screen, 0x000000, 255);

    pixa_theme_text(&s->normal, 0x666666);
    // Reads the font already stored in the theme base; if this ran before alloc filled
    // font_normal, the pointer would not yet be set.
    px_style_set_text_font(&s->normal, theme->base.font_normal);

    // The focused style is opaque white text; labels, dialog text and the bar indicator reuse it
    // in their default state as well.
    pixa_theme_text(&s->focused, 0xFFFFFF);

    // 127 of 255 dims text and images to about half strength in the disabled state; background
    // opacity is left alone.
    px_style_set_text_opa(&s->disabled, 127);
    px_style_set_image_opa(&s->disabled, 127);

    // Clears background, text and image opacity one by one, so the object still lays out and its
    // children are unaffected. transparent_all instead zeroes the whole-object opacity.
    px_style_set_bg_opa(&s->transparent, 0);
    px_style_set_text_opa(&s->transparent, 0);
    px_style_set_image_opa(&s->transparent, 0);

    px_style_set_opa(&s->transparent_all, 0);

    // The scrollbar gets an opaque white background but zero width, which leaves no visible bar on
    // the 72-column display.
    pixa_theme_bg(&s->scrollbar, 0xFFFFFF, 255);
    px_style_set_width(&s->scrollbar, 0);

    // Menu items get no padding on any side, so the row height comes from the font alone.
    px_style_set_pad_hor(&s->menu_item, 0);
    px_style_set_pad_ver(&s->menu_item, 0);

    px_style_set_image_opa(&s->menu_icon, 255);
    px_style_set_opa(&s->menu_icon_animated, 255);
    // Caps a sublabel at 26 of the display's 72 columns.
    px_style_set_max_width(&s->menu_sublabel, 26);
    px_style_set_pad_left(&s->menu_arrow, 1);
    px_style_set_pad_row(&s->submenu, 1);
    px_style_set_pad_left(&s->submenu_cursor, 2);
    px_style_set_pad_right(&s->submenu_cursor, 1);

    // Dialogs lay out their children in a row: spread to both ends along the row and centred
    // across it.
    px_style_set_layout(&s->dialog, PxLayoutFlex);
    px_style_set_flex_flow(&s->dialog, PxFlexFlowRow);
    px_style_set_flex_main_place(&s->dialog, PxFlexAlignSpaceBetween);
    px_style_set_flex_cross_place(&s->dialog, PxFlexAlignCenter);
    px_style_set_flex_track_place(&s->dialog, PxFlexAlignCenter);

    px_style_set_pad_ver(&s->dialog_text, 0);
    // Dialog text takes 60 per cent of its parent's width, with no vertical padding.
    px_style_set_width(&s->dialog_text, PX_PCT(60));

    px_style_set_pad_column(&s->var_item_editor, 2);

    px_style_set_pad_row(&s->timer_label, 1);
    px_style_set_text_color(&s->timer_label, px_color_white());

    px_style_set_margin_right(&s->margin_right, 2);

    px_style_set_pad_column(&s->title_card, 2);
    // Title cards and the slider text container use this fixed font, not one of the theme base
    // fonts.
    px_style_set_text_font(&s->title_card, &lv_font_ark_regular_10);

    // The slider image sits at the left middle, moved 1 pixel inward. The text container mirrors
    // it at the right middle, moved 1 pixel back.
    px_style_set_align(&s->slider_view_image, PxAlignLeftMid);
    px_style_set_translate_x(&s->slider_view_image, 1);

    px_style_set_pad_column(&s->slider_view_text_container, 3);
    px_style_set_align(&s->slider_view_text_container, PxAlignRightMid);
    px_style_set_translate_x(&s->slider_view_text_container, -1);
    px_style_set_text_font(&s->slider_view_text_container, &lv_font_ark_regular_10);

    pixa_theme_bg(&s->progress_bar, 0x333333, 255);

    // Horizontal gradient across the fill: the background colour 0x104224 at the start blends to
    // the gradient colour 0x16A34A. The track behind it is the dark grey 0x333333.
    pixa_theme_bg(&s->progress_bar_fill, 0x104224, 255);
    px_style_set_bg_grad_dir(&s->progress_bar_fill, PxGradDirHor);
    px_style_set_bg_grad_color(&s->progress_bar_fill, px_color_hex(0x16A34A));

    px_style_set_align(&s->status_view_icon, PxAlignLeftMid);
    px_style_set_align(&s->status_view_header, PxAlignLeftMid);
    // After left-middle alignment, x 10 moves the header 10 pixels right of the anchor the icon
    // shares. The additional text gets the same offset.
    px_style_set_x(&s->status_view_header, 10);
    px_style_set_text_color(&s->status_view_header, px_color_white());
    px_style_set_align(&s->status_view_additional_text, PxAlignLeftMid);
    px_style_set_x(&s->status_view_additional_text, 10);
    px_style_set_text_color(&s->status_view_additional_text, px_color_hex(0x666666));
}

// Called by the display for each new object with its class. The first branch whose test matches
// wins, and classes are compared by exact pointer, so a derived class matches none of these. Any
// object without a parent is styled as a screen whatever its class. A class not listed gets no
// styles.
static void pixa_theme_front_apply(PxTheme* base, PxObj* obj, const PxClass* cls) {
    PixaThemeFrontStyles* s = &reinterpret_cast<PixaThemeFront*>(base)->styles;

    if(px_obj_get_parent(obj) == NULL) {
        px_obj_add_style(obj, &s->screen, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->scrollbar, PIXA_THEME_SCROLLBAR);
    } else if(cls == &px_obj_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->scrollbar, PIXA_THEME_SCROLLBAR);
    } else if(cls == &px_bar_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        // The bar's indicator part takes the white text style; its main part gets the grey one.
        px_obj_add_style(obj, &s->focused, PIXA_THEME_INDICATOR);
    } else if(cls == &widget_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
    } else if(cls == &label_class) {
        px_obj_add_style(obj, &s->focused, PIXA_THEME_MAIN);
    } else if(cls == &menu_class) {
        // Menus receive no styles here, only centre snapping, so the selected entry scrolls to the
        // middle.
        px_obj_set_scroll_snap_y(obj, PxScrollSnapCenter);
    } else if(cls == &menu_item_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->menu_item, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->focused, PIXA_THEME_FOCUSED);
    } else if(cls == &menu_icon_class) {
        // The default state hides the icon image (opacity 0), while the focused selector sets it
        // back to 255. The icon therefore shows only while the object is focused. The margin is
        // added to both states so the spacing does not change with focus.
        px_obj_add_style(obj, &s->menu_icon, PIXA_THEME_FOCUSED);
        px_obj_add_style(obj, &s->transparent, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->margin_right, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->margin_right, PIXA_THEME_FOCUSED);
    } else if(cls == &menu_icon_animated_class) {
        px_obj_add_style(obj, &s->menu_icon_animated, PIXA_THEME_FOCUSED);
        // The animated variant hides through whole-object opacity rather than per-part opacity,
        // and the focused state restores it to 255.
        px_obj_add_style(obj, &s->transparent_all, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->margin_right, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->margin_right, PIXA_THEME_FOCUSED);
    } else if(cls == &menu_sublabel_class) {
        px_obj_add_style(obj, &s->menu_sublabel, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->transparent, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->focused, PIXA_THEME_FOCUSED);
    } else if(cls == &menu_arrow_class) {
        px_obj_add_style(obj, &s->menu_arrow, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->transparent, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->focused, PIXA_THEME_FOCUSED);
    } else if(cls == &submenu_class) {
        px_obj_set_scroll_snap_y(obj, PxScrollSnapCenter);
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->submenu, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->scrollbar, PIXA_THEME_SCROLLBAR);
    } else if(cls == &submenu_item_class) {
        px_obj_add_style(obj, &s->focused, PIXA_THEME_FOCUSED);
    } else if(cls == &dialog_option_class || cls == &var_item_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->focused, PIXA_THEME_FOCUSED);
    } else if(cls == &submenu_cursor_class || cls == &dialog_cursor_class) {
        px_obj_add_style(obj, &s->transparent, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->focused, PIXA_THEME_FOCUSED);
        px_obj_add_style(obj, &s->submenu_cursor, PIXA_THEME_MAIN);
    } else if(cls == &dialog_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->dialog, PIXA_THEME_MAIN);
    } else if(cls == &dialog_text_class) {
        px_obj_add_style(obj, &s->focused, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->dialog_text, PIXA_THEME_MAIN);
    } else if(cls == &dialog_text_sub_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->dialog_text, PIXA_THEME_MAIN);
    } else if(cls == &var_item_list_class) {
        px_obj_set_scroll_snap_y(obj, PxScrollSnapCenter);
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->scrollbar, PIXA_THEME_SCROLLBAR);
    } else if(cls == &var_item_editor_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        // While an editor is in the edited state its text turns white; otherwise it stays grey
        // with 2 pixels between columns.
        px_obj_add_style(obj, &s->focused, PIXA_THEME_EDITED);
        px_obj_add_style(obj, &s->var_item_editor, PIXA_THEME_MAIN);
    } else if(cls == &var_item_cursor_class) {
        px_obj_add_style(obj, &s->transparent, PIXA_THEME_MAIN);
        // The cursor is invisible by default, grey while editing and white while focused.
        px_obj_add_style(obj, &s->normal, PIXA_THEME_EDITED);
        px_obj_add_style(obj, &s->focused, PIXA_THEME_FOCUSED);
        px_obj_add_style(obj, &s->submenu_cursor, PIXA_THEME_MAIN);
    } else if(cls == &var_item_arrow_class) {
        // Arrows get a style only in the disabled state, where they turn grey; they keep whatever
        // they inherit otherwise.
        px_obj_add_style(obj, &s->normal, PIXA_THEME_DISABLED);
    } else if(cls == &progress_bar_class) {
        px_obj_add_style(obj, &s->progress_bar, PIXA_THEME_MAIN);
    } else if(cls == &progress_bar_fill_class) {
        px_obj_add_style(obj, &s->progress_bar_fill, PIXA_THEME_MAIN);
    } else if(cls == &title_card_class || cls == &anim_title_card_class) {
        px_obj_add_style(obj, &s->title_card, PIXA_THEME_MAIN);
    } else if(cls == &status_view_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
    } else if(cls == &status_view_icon_class) {
        px_obj_add_style(obj, &s->status_view_icon, PIXA_THEME_MAIN);
    } else if(cls == &status_view_header_class) {
        px_obj_add_style(obj, &s->status_view_header, PIXA_THEME_MAIN);
    } else if(cls == &status_view_additional_text_class) {
        px_obj_add_style(obj, &s->status_view_additional_text, PIXA_THEME_MAIN);
    }
}

// Builds one front theme per display on the heap: it sets the apply callback, display, colours and
// fonts, then the styles. The returned pointer is the embedded base.
PxTheme* pixa_theme_front_alloc(PxDisplay* display) {
    kivo_check(display);
    PixaThemeFront* theme = static_cast<PixaThemeFront*>(malloc(sizeof(PixaThemeFront)));
    theme->base.apply_cb = pixa_theme_front_apply;
    theme->base.display = display;
    theme->base.color_primary = px_color_white();
    theme->base.color_secondary = px_color_hex(0x666666);
    theme->base.font_small = &lv_font_tiny_6;
    theme->base.font_normal = &lv_font_tiny5_8;
    theme->base.font_large = &lv_font_ark_numerals_regular_10;
    // Must follow the font assignments above, because the normal style copies font_normal.
    pixa_theme_front_init_styles(theme);
    return &theme->base;
}
