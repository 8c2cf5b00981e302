/*
 * Declares the graphics classes that the modules' objects are created from. The first group lists
 * the base classes. The second group lists the classes of individual modules and of the children
 * they build.
 */
#pragma once
// The graphics-library classes of the view modules and of the objects they build.
// The themes style objects by these classes (exact class, a subclass does not match).
#include "pixa.h"

// Each module class below derives from one of these, for example a module derived from
// widget_class or a child label derived from label_class.
extern const PxClass widget_class;
extern const PxClass flex_layout_class;
extern const PxClass image_class;
extern const PxClass label_class;
extern const PxClass progress_bar_class;
extern const PxClass progress_bar_fill_class;
extern const PxClass anim_player_class;
extern const PxClass display_mirror_class;

// Several of these, such as title_card_label_class and status_view_header_class, derive from
// label_class with no size or constructor of their own. Their class is the only thing that sets
// them apart from a plain label.
extern const PxClass title_card_class;
extern const PxClass title_card_label_class;
extern const PxClass anim_title_card_class;
extern const PxClass anim_title_card_label_class;
extern const PxClass mirror_card_class;
extern const PxClass qr_code_class;
extern const PxClass qr_code_qr_class;
extern const PxClass dialog_class;
extern const PxClass dialog_text_class;
extern const PxClass dialog_text_sub_class;
extern const PxClass dialog_option_class;
extern const PxClass dialog_cursor_class;
extern const PxClass menu_class;
extern const PxClass menu_item_class;
extern const PxClass menu_icon_class;
extern const PxClass menu_icon_animated_class;
extern const PxClass menu_sublabel_class;
extern const PxClass menu_arrow_class;
extern const PxClass submenu_class;
extern const PxClass submenu_item_class;
extern const PxClass submenu_cursor_class;
extern const PxClass var_item_list_class;
extern const PxClass var_item_class;
extern const PxClass var_item_cursor_class;
extern const PxClass var_item_editor_class;
extern const PxClass var_item_arrow_class;
extern const PxClass status_view_class;
extern const PxClass status_view_icon_class;
extern const PxClass status_view_header_class;
extern const PxClass status_view_additional_text_class;
