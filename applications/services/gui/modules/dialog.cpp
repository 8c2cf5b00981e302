/*
 * Lays out a dialog made of a wrapping main text, a one-line sub text that can be hidden, and
 * DIALOG_OPTION_COUNT option rows, each a cursor and a scrolling label. The option rows sit in a
 * non-wrapping focus group. dialog_input moves the focus through that group and, on a short Ok,
 * passes the focused option's index to the stored callback. After creation, dialog_alloc arranges
 * the text and option containers either stacked or side by side, depending on the flex flow the
 * theme gave the dialog.
 */
#include "services/gui/modules/dialog.h"

#include "kivo/core/check.h"
#include "services/gui/modules/label.h"
#include "services/gui/modules/module_classes.h"
#include "services/gui/modules/module_list.h"

#define DIALOG_CURSOR "\xE2\x96\xB6" // ▶
#define DIALOG_OPTION_SCROLL_MS 3000

struct Dialog {
    Widget base;
    Widget* text_cont;
    Label* text_main;
    Label* text_sub;
    Widget* options_cont;
    PxGroup* options_group;
    DialogCallback callback;
    void* context;
    // Indexed by option number. dialog_set_option writes the text of the row at that index.
    Label* option_labels[DIALOG_OPTION_COUNT];
};

const PxClass dialog_text_class = {
    "dialog-text", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass dialog_text_sub_class = {
    "dialog-text-sub", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass dialog_option_class = {
    "dialog-option", &widget_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass dialog_cursor_class = {
    "dialog-cursor", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};

static bool dialog_input(Widget* widget, const InputEvent* event) {
    Dialog* instance = reinterpret_cast<Dialog*>(widget);
    // Options are navigated horizontally unless the theme laid the dialog out as a column.
    const bool horizontal = px_obj_get_style_flex_flow(&instance->base.base, PxPartMain) != PxFlexFlowColumn;
    if(module_list_move_focus(instance->options_group, event, horizontal)) return true;
    // A short Ok returns true even when no callback is set. Keys that neither move the focus nor
    // are a short Ok return false.
    if(event->key == InputKeyOk && event->type == InputTypeShort) {
        if(instance->callback != NULL) instance->callback(dialog_get_selected(instance), instance->context);
        return true;
    }
    return false;
}

static void dialog_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    Dialog* instance = reinterpret_cast<Dialog*>(obj);
    px_obj_set_scrollbar_mode(obj, PxScrollbarModeOff);
    instance->base.input_feed_callback = dialog_input;

    instance->text_cont = widget_alloc(&instance->base);
    widget_set_padding(instance->text_cont, 0, 0, 0, 0);
    instance->text_main = reinterpret_cast<Label*>(px_obj_create_of(&dialog_text_class, &instance->text_cont->base));
    // The main text wraps onto as many lines as it needs. The sub text is cut with dots and starts
    // hidden until dialog_set_text supplies one.
    label_set_long_content_mode(instance->text_main, LabelLongContentModeWrap, 0);
    instance->text_sub =
        reinterpret_cast<Label*>(px_obj_create_of(&dialog_text_sub_class, &instance->text_cont->base));
    label_set_long_content_mode(instance->text_sub, LabelLongContentModeDots, 0);
    widget_set_visible(label_get_base(instance->text_sub), false);

    instance->options_cont = widget_alloc(&instance->base);
    px_obj_set_flex_flow(&instance->options_cont->base, PxFlexFlowColumn);
    instance->options_group = px_group_create();
    // Wrap is off, so the focus does not cycle from the last option back to the first.
    px_group_set_wrap(instance->options_group, false);
    for(uint32_t i = 0; i < DIALOG_OPTION_COUNT; i++) {
        PxObj* option = px_obj_create_of(&dialog_option_class, &instance->options_cont->base);
        px_obj_set_flex_flow(option, PxFlexFlowRow);
        px_obj_set_height(option, PX_SIZE_CONTENT);
        Label* cursor = reinterpret_cast<Label*>(px_obj_create_of(&dialog_cursor_class, option));
        label_set_text(cursor, DIALOG_CURSOR);
        module_list_mark_focus_follower(&label_get_base(cursor)->base);
        Label* text = label_alloc(reinterpret_cast<Widget*>(option));
        label_set_long_content_mode(text, LabelLongContentModeScroll, DIALOG_OPTION_SCROLL_MS);
        module_list_mark_focus_follower(&label_get_base(text)->base);
        // Each row's text label is kept so an option can be renamed by index. The group receives
        // the whole row, so the focus moves row by row.
        instance->option_labels[i] = text;
        module_list_item_follow_focus(option);
        px_group_add_obj(instance->options_group, option);
    }
}

static void dialog_destructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    Dialog* instance = reinterpret_cast<Dialog*>(obj);
    // The group made by the constructor is deleted here and the pointer cleared.
    px_group_delete(instance->options_group);
    instance->options_group = NULL;
}

const PxClass dialog_class = {
    "widget-dialog", &widget_class, sizeof(Dialog), PX_PCT(100), PX_PCT(100), false,
    dialog_constructor, dialog_destructor, NULL, NULL, NULL,
};

// The arrangement follows the flow the theme gave the dialog, known once it is applied.
static void dialog_arrange(Dialog* instance) {
    PxObj* text_cont = &instance->text_cont->base;
    PxObj* options_cont = &instance->options_cont->base;
    // The sub text's height is capped at one line of its font: a font with line height 10, for
    // example, gives a cap of 10. With no font the cap is 0.
    const int32_t line_height = px_obj_get_style_text_font(&label_get_base(instance->text_sub)->base, PxPartMain) != NULL
                                    ? px_obj_get_style_text_font(&label_get_base(instance->text_sub)->base, PxPartMain)->line_height
                                    : 0;
    px_obj_set_style_max_height(&label_get_base(instance->text_sub)->base, line_height, 0);
    // A dialog that is a flex column stacks a full-width, content-high text row above full-width,
    // content-high options. Any other flow or layout makes the text a column filling the dialog
    // and sizes the options to their content.
    if(px_obj_get_style_flex_flow(&instance->base.base, PxPartMain) == PxFlexFlowColumn &&
       px_obj_get_style_layout(&instance->base.base, PxPartMain) == PxLayoutFlex) {
        px_obj_set_flex_flow(text_cont, PxFlexFlowRow);
        px_obj_set_flex_align(text_cont, PxFlexAlignStart, PxFlexAlignStart, PxFlexAlignStart);
        px_obj_set_size(text_cont, PX_PCT(100), PX_SIZE_CONTENT);
        px_obj_set_size(options_cont, PX_PCT(100), PX_SIZE_CONTENT);
    } else {
        px_obj_set_flex_flow(text_cont, PxFlexFlowColumn);
        px_obj_set_flex_align(text_cont, PxFlexAlignCenter, PxFlexAlignStart, PxFlexAlignStart);
        px_obj_set_size(text_cont, PX_PCT(100), PX_PCT(100));
        px_obj_set_size(options_cont, PX_SIZE_CONTENT, PX_SIZE_CONTENT);
    }
}

Dialog* dialog_alloc(Widget* parent) {
    kivo_assert(parent);
    Dialog* instance = reinterpret_cast<Dialog*>(px_obj_create_of(&dialog_class, &parent->base));
    // Arranged once, here, after creation. A later change of the dialog's flow does not rearrange
    // it.
    dialog_arrange(instance);
    return instance;
}

Widget* dialog_get_base(Dialog* instance) {
    kivo_assert(instance);
    return &instance->base;
}

void dialog_set_text(Dialog* instance, const char* main, const char* sub) {
    kivo_assert(instance);
    kivo_assert(main);
    label_set_text(instance->text_main, main);
    // A null sub text only hides the label, so the previously stored sub text stays in it.
    widget_set_visible(label_get_base(instance->text_sub), sub != NULL);
    if(sub != NULL) label_set_text(instance->text_sub, sub);
}

void dialog_set_option(Dialog* instance, uint32_t option, const char* text) {
    kivo_assert(instance);
    kivo_assert(option < DIALOG_OPTION_COUNT);
    label_set_text(instance->option_labels[option], text);
}

void dialog_set_callback(Dialog* instance, DialogCallback callback, void* context) {
    kivo_assert(instance);
    // A context without a callback is rejected. A null callback with a null context clears both.
    kivo_assert(callback != NULL || context == NULL);
    instance->callback = callback;
    instance->context = context;
}

uint32_t dialog_get_selected(Dialog* instance) {
    kivo_assert(instance);
    const int32_t index = module_list_focused_index(instance->options_group, &instance->options_cont->base);
    // A negative index, meaning no option is focused, is reported as option 0.
    return index < 0 ? 0 : static_cast<uint32_t>(index);
}
