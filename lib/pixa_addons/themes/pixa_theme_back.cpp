// The back display's theme (160 x 80 grey OLED): grey text in containers, white
// text in labels, white scrollbars, inverted focused items.
#include <stdlib.h>

#include "kivo/core/check.h"
#include "fonts/fonts.h"
#include "pixa_addons/themes/pixa_theme_i.h"
#include "pixa_addons/themes/pixa_themes.h"
#include "services/gui/modules/module_classes.h"

// Holds only PxStyle members, so pixa_theme_back_init_styles can walk the struct as an array. A
// member of any other type would break that loop.
typedef struct {
    PxStyle screen;
    PxStyle normal;
    PxStyle focused;
    PxStyle disabled;
    PxStyle inverted;
    PxStyle transparent;
    PxStyle scrollbar;
    PxStyle menu;
    PxStyle menu_item;
    PxStyle menu_icon;
    PxStyle menu_arrow;
    PxStyle submenu_item;
    PxStyle var_item;
    PxStyle submenu_cursor;
    PxStyle var_item_editor;
    PxStyle dialog;
    PxStyle dialog_text_main;
    PxStyle dialog_text_sub;
    PxStyle dialog_option;
    PxStyle dialog_cursor;
    PxStyle mirror_card;
    PxStyle title_card;
    PxStyle title_card_label;
    PxStyle qr_code_card;
    PxStyle slider_view;
    PxStyle slider_view_bar;
    PxStyle slider_view_image;
    PxStyle slider_view_text_container;
    PxStyle progress_bar;
    PxStyle progress_bar_fill;
    PxStyle status_view_icon;
    PxStyle status_view_header;
    PxStyle status_view_additional_text;
} PixaThemeBackStyles;

// base must stay the first member, because pixa_theme_back_apply casts the PxTheme pointer it
// receives back to PixaThemeBack.
typedef struct {
    PxTheme base;
    PixaThemeBackStyles styles;
} PixaThemeBack;

static void pixa_theme_back_init_styles(PixaThemeBack* theme) {
    PixaThemeBackStyles* s = &theme->styles;
    PxStyle* all = reinterpret_cast<PxStyle*>(s);
    // The count is sizeof the struct divided by sizeof(PxStyle), 33 here. Every member starts
    // empty before any property is set, and members added later are covered too.
    for(size_t i = 0; i < sizeof(PixaThemeBackStyles) / sizeof(PxStyle); i++) px_style_init(&all[i]);

    pixa_theme_bg(&s->screen, 0x000000, 255);

    pixa_theme_text(&s->normal, 0xAAAAAA);
    // The font pointer is copied now, so it reflects base.font_normal only if that was set before
    // this call.
    px_style_set_text_font(&s->normal, theme->base.font_normal);

    // These two set text colour only, so an object that also has normal keeps normal's font.
    pixa_theme_text(&s->focused, 0xFFFFFF);
    pixa_theme_text(&s->disabled, 0x444444);

    pixa_theme_bg(&s->inverted, 0xFFFFFF, 255);
    pixa_theme_text(&s->inverted, 0x000000);
    // Images under this style are recoloured black to match the black text on the white
    // background.
    px_style_set_image_recolor(&s->inverted, px_color_black());

    // Zero background and text opacity hide both unless a later or higher-scoring entry sets them
    // again.
    px_style_set_bg_opa(&s->transparent, 0);
    px_style_set_text_opa(&s->transparent, 0);

    pixa_theme_bg(&s->scrollbar, 0xFFFFFF, 255);
    px_style_set_width(&s->scrollbar, 3);

    px_style_set_pad_left(&s->menu, 2);
    px_style_set_pad_top(&s->menu, 2);
    px_style_set_pad_row(&s->menu, 2);
    px_style_set_pad_right(&s->menu, 8);

    px_style_set_pad_hor(&s->menu_item, 3);
    px_style_set_pad_top(&s->menu_item, 2);
    px_style_set_pad_bottom(&s->menu_item, 1);
    px_style_set_radius(&s->menu_item, 4);
    px_style_set_flex_cross_place(&s->menu_item, PxFlexAlignCenter);

    px_style_set_margin_right(&s->menu_icon, 6);
    px_style_set_image_recolor(&s->menu_icon, px_color_hex(0xAAAAAA));
    px_style_set_image_recolor_opa(&s->menu_icon, 255);

    px_style_set_pad_left(&s->menu_arrow, 1);
    px_style_set_text_font(&s->menu_arrow, theme->base.font_small);

    px_style_set_width(&s->submenu_cursor, 0);
    px_style_set_margin_right(&s->submenu_cursor, -3);

    px_style_set_pad_column(&s->var_item_editor, 4);
    // These margins are exactly the menu_item padding with the sign flipped: 3 on each side, 2 on
    // top, 1 at the bottom.
    px_style_set_margin_hor(&s->var_item_editor, -3);
    px_style_set_margin_top(&s->var_item_editor, -2);
    px_style_set_margin_bottom(&s->var_item_editor, -1);

    px_style_set_layout(&s->dialog, PxLayoutFlex);
    px_style_set_flex_flow(&s->dialog, PxFlexFlowColumn);
    px_style_set_flex_main_place(&s->dialog, PxFlexAlignStart);
    px_style_set_flex_cross_place(&s->dialog, PxFlexAlignStart);
    px_style_set_flex_track_place(&s->dialog, PxFlexAlignStart);
    px_style_set_pad_left(&s->dialog, 2);
    px_style_set_pad_top(&s->dialog, 2);
    px_style_set_pad_row(&s->dialog, 2);
    px_style_set_pad_right(&s->dialog, 2);

    px_style_set_flex_grow(&s->dialog_text_main, 1);
    px_style_set_flex_grow(&s->dialog_text_sub, 0);
    // A percentage-coded maximum width of 60. With grow 0 here and grow 1 on the main text, only
    // the main text takes up spare room.
    px_style_set_max_width(&s->dialog_text_sub, PX_PCT(60));
    px_style_set_width(&s->dialog_option, PX_PCT(100));
    px_style_set_width(&s->dialog_cursor, PX_SIZE_CONTENT);
    px_style_set_margin_right(&s->dialog_cursor, 0);

    pixa_theme_bg(&s->mirror_card, 0xFFFFFF, 255);
    px_style_set_pad_ver(&s->mirror_card, 4);
    px_style_set_radius(&s->mirror_card, 4);

    px_style_set_pad_column(&s->title_card, 6);
    px_style_set_text_font(&s->title_card, &lv_font_ark_regular_20);
    px_style_set_translate_y(&s->title_card_label, 2);

    px_style_set_radius(&s->qr_code_card, 4);
    px_style_set_pad_all(&s->qr_code_card, 4);
    pixa_theme_bg(&s->qr_code_card, 0xFFFFFF, 255);

    px_style_set_margin_right(&s->slider_view, 4);
    px_style_set_pad_row(&s->slider_view, 6);
    px_style_set_layout(&s->slider_view, PxLayoutFlex);
    // With column-reverse flow, the first child is placed at the bottom.
    px_style_set_flex_flow(&s->slider_view, PxFlexFlowColumnReverse);
    px_style_set_flex_main_place(&s->slider_view, PxFlexAlignStart);
    px_style_set_flex_cross_place(&s->slider_view, PxFlexAlignCenter);

    px_style_set_margin_hor(&s->slider_view_bar, 4);
    px_style_set_margin_top(&s->slider_view_bar, -2);
    px_style_set_radius(&s->slider_view_bar, 4);
    px_style_set_height(&s->slider_view_bar, 12);
    pixa_theme_bg(&s->slider_view_bar, 0x444444, 255);

    px_style_set_image_recolor(&s->slider_view_image, px_color_white());
    px_style_set_image_recolor_opa(&s->slider_view_image, 255);

    px_style_set_pad_column(&s->slider_view_text_container, 3);
    px_style_set_text_font(&s->slider_view_text_container, theme->base.font_normal);

    // 51 of 255 is 20% background opacity, fainter than the fully opaque white fill.
    px_style_set_bg_opa(&s->progress_bar, 51);
    px_style_set_radius(&s->progress_bar, 3);
    pixa_theme_bg(&s->progress_bar_fill, 0xFFFFFF, 255);
    px_style_set_radius(&s->progress_bar_fill, 3);

    px_style_set_align(&s->status_view_icon, PxAlignCenter);
    // All three status view parts are centred. The y offsets of -15, 2 and 15 stack icon, header
    // and additional text from top to bottom.
    px_style_set_y(&s->status_view_icon, -15);
    px_style_set_align(&s->status_view_header, PxAlignCenter);
    px_style_set_y(&s->status_view_header, 2);
    px_style_set_text_color(&s->status_view_header, px_color_white());
    px_style_set_align(&s->status_view_additional_text, PxAlignCenter);
    px_style_set_y(&s->status_view_additional_text, 15);
    px_style_set_text_color(&s->status_view_additional_text, px_color_hex(0xAAAAAA));
}

// The first matching branch wins, and root objects take the screen branch whatever their class.
// Unlisted classes get no theme styles. Order within a branch matters, because find_prop lets the
// later of two equally scored entries win; for example, menu_item's own properties override
// normal's under the same selector.
static void pixa_theme_back_apply(PxTheme* base, PxObj* obj, const PxClass* cls) {
    PixaThemeBackStyles* s = &reinterpret_cast<PixaThemeBack*>(base)->styles;

    if(px_obj_get_parent(obj) == NULL) {
        px_obj_add_style(obj, &s->screen, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->scrollbar, PIXA_THEME_SCROLLBAR);
    } else if(cls == &px_obj_class || cls == &widget_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->scrollbar, PIXA_THEME_SCROLLBAR);
    } else if(cls == &px_bar_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->focused, PIXA_THEME_INDICATOR);
    } else if(cls == &label_class) {
        // Labels take focused as their main style, so their text is white instead of the grey of
        // normal.
        px_obj_add_style(obj, &s->focused, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->scrollbar, PIXA_THEME_SCROLLBAR);
    } else if(cls == &menu_class || cls == &submenu_class || cls == &var_item_list_class) {
        px_obj_add_style(obj, &s->menu, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->scrollbar, PIXA_THEME_SCROLLBAR);
    } else if(cls == &menu_item_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->inverted, PIXA_THEME_FOCUSED);
        px_obj_add_style(obj, &s->menu_item, PIXA_THEME_MAIN);
    } else if(cls == &menu_icon_class) {
        px_obj_add_style(obj, &s->menu_icon, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->inverted, PIXA_THEME_FOCUSED);
    } else if(cls == &menu_sublabel_class) {
        px_obj_add_style(obj, &s->transparent, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->inverted, PIXA_THEME_FOCUSED);
    } else if(cls == &menu_arrow_class) {
        px_obj_add_style(obj, &s->menu_arrow, PIXA_THEME_MAIN);
        // menu_arrow and transparent set different properties, so together they give the small
        // font and left pad with hidden background and text.
        px_obj_add_style(obj, &s->transparent, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->inverted, PIXA_THEME_FOCUSED);
    } else if(cls == &submenu_item_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->inverted, PIXA_THEME_FOCUSED);
        px_obj_add_style(obj, &s->submenu_item, PIXA_THEME_MAIN);
    } else if(cls == &submenu_cursor_class || cls == &var_item_cursor_class) {
        px_obj_add_style(obj, &s->submenu_cursor, PIXA_THEME_MAIN);
    } else if(cls == &var_item_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->inverted, PIXA_THEME_FOCUSED);
        px_obj_add_style(obj, &s->var_item, PIXA_THEME_MAIN);
    } else if(cls == &var_item_editor_class) {
        px_obj_add_style(obj, &s->var_item, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->var_item_editor, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->inverted, PIXA_THEME_EDITED);
    } else if(cls == &var_item_arrow_class) {
        // Both normal and menu_arrow are added for the disabled selector. At equal score the later
        // menu_arrow wins the font, so the small font replaces normal's, while normal's other
        // properties still apply.
        px_obj_add_style(obj, &s->normal, PIXA_THEME_DISABLED);
        px_obj_add_style(obj, &s->menu_arrow, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->menu_arrow, PIXA_THEME_DISABLED);
    } else if(cls == &dialog_class) {
        px_obj_add_style(obj, &s->dialog, PIXA_THEME_MAIN);
    } else if(cls == &dialog_text_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        // normal and focused both go through pixa_theme_text, so they set the same properties.
        // focused, added later at the same score, wins and the text is white, while the font still
        // comes from normal.
        px_obj_add_style(obj, &s->focused, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->dialog_text_main, PIXA_THEME_MAIN);
    } else if(cls == &dialog_text_sub_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->dialog_text_sub, PIXA_THEME_MAIN);
    } else if(cls == &dialog_option_class) {
        px_obj_add_style(obj, &s->normal, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->inverted, PIXA_THEME_FOCUSED);
        px_obj_add_style(obj, &s->submenu_item, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->dialog_option, PIXA_THEME_MAIN);
    } else if(cls == &dialog_cursor_class) {
        px_obj_add_style(obj, &s->submenu_cursor, PIXA_THEME_MAIN);
        px_obj_add_style(obj, &s->inverted, PIXA_THEME_FOCUSED);
        // dialog_cursor's content width is attached only with the focused selector, next to the
        // inverted colours. Under the main selector, submenu_cursor's zero width remains.
        px_obj_add_style(obj, &s->dialog_cursor, PIXA_THEME_FOCUSED);
    } else if(cls == &progress_bar_class) {
        px_obj_add_style(obj, &s->progress_bar, PIXA_THEME_MAIN);
    } else if(cls == &progress_bar_fill_class) {
        px_obj_add_style(obj, &s->progress_bar_fill, PIXA_THEME_MAIN);
    } else if(cls == &mirror_card_class) {
        px_obj_add_style(obj, &s->mirror_card, PIXA_THEME_MAIN);
    } else if(cls == &title_card_class) {
        px_obj_add_style(obj, &s->title_card, PIXA_THEME_MAIN);
    } else if(cls == &title_card_label_class) {
        px_obj_add_style(obj, &s->title_card_label, PIXA_THEME_MAIN);
    } else if(cls == &qr_code_class) {
        px_obj_add_style(obj, &s->qr_code_card, PIXA_THEME_MAIN);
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

PxTheme* pixa_theme_back_alloc(PxDisplay* display) {
    kivo_check(display);
    PixaThemeBack* theme = static_cast<PixaThemeBack*>(malloc(sizeof(PixaThemeBack)));
    theme->base.apply_cb = pixa_theme_back_apply;
    theme->base.display = display;
    theme->base.color_primary = px_color_white();
    theme->base.color_secondary = px_color_hex(0xAAAAAA);
    theme->base.font_small = &lv_font_tiny5_8;
    theme->base.font_normal = &lv_font_ark_regular_10;
    theme->base.font_large = &lv_font_ark_regular_10;
    // Styles are built last because they copy base.font_normal and base.font_small, which must
    // already be set.
    pixa_theme_back_init_styles(theme);
    // Returns the embedded base; apply later recovers the full struct from it by casting.
    return &theme->base;
}
