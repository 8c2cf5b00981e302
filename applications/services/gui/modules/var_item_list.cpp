/*
 * Builds a column of rows, each holding a cursor, a wrapping text label and an editor with a left
 * arrow, a value label and a right arrow. All rows join one focus group with wrap off. The list's
 * input callback does three things. Ok toggles edit mode. Left/Right step the focused row's value
 * within its choices, redraw the editor and call the change callback. Up/Down move the focus only
 * while not editing. Each editor owns copies of its choices and suffix and frees them in its
 * destructor. A row's index is its child position in the list.
 */
#include "services/gui/modules/var_item_list.h"

#include <stdlib.h>
#include <string.h>

#include "fonts/fonts.h"
#include "kivo/core/check.h"
#include "services/gui/modules/label.h"
#include "services/gui/modules/module_classes.h"
#include "services/gui/modules/module_list.h"

#define VAR_ITEM_CURSOR "\xE2\x96\xB9" // ▹
#define VAR_ITEM_ARROW_LEFT_TINY "\xE2\x97\x83" // ◃
#define VAR_ITEM_ARROW_RIGHT_TINY "\xE2\x96\xB9" // ▹

// The list's own state, shared by the input handler and the setters.
struct VarItemList {
    Widget base;
    PxGroup* group;
    // Toggled by each short Ok press. It is kept equal to the group's editing flag.
    bool edited;
    // Number of rows added. It is also the index the next row will get.
    uint32_t count;
    VarItemListChangeCallback callback;
    void* context;
};

// The fields are read by var_item_editor_show and by the input handler, and freed by the
// destructor.
typedef struct {
    Widget base;
    Label* left;
    Label* value_label;
    Label* right;
    char* suffix;
    // Owned copies of the caller's strings. The array always has at least one slot, even with no
    // choices.
    char** choices;
    uint32_t choice_count;
    // Index into choices. It stays within 0 to choice_count-1, or at 0 when there are no choices.
    uint32_t value;
} VarItemEditor;

const PxClass var_item_class = {
    "var-item", &widget_class, 0, PX_PCT(100), PX_SIZE_CONTENT, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass var_item_cursor_class = {
    "var-item-cursor", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};
const PxClass var_item_arrow_class = {
    "var-item-arrow", &label_class, 0, 0, 0, false, NULL, NULL, NULL, NULL, NULL,
};

// Copies length + 1 bytes, so the terminating zero comes along.
static char* var_item_copy(const char* text) {
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    memcpy(copy, text, length + 1);
    return copy;
}

static void var_item_editor_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    VarItemEditor* editor = reinterpret_cast<VarItemEditor*>(obj);
    px_obj_set_flex_flow(obj, PxFlexFlowRow);
    px_obj_remove_flag(obj, PxObjFlagScrollable);
    // When the theme's normal font is the tiny font, the arrows use the tiny glyphs instead of <
    // and >.
    const bool tiny = px_theme_get_font_normal(obj) == &lv_font_tiny5_8;
    editor->left = reinterpret_cast<Label*>(px_obj_create_of(&var_item_arrow_class, obj));
    label_set_text(editor->left, tiny ? VAR_ITEM_ARROW_LEFT_TINY : "<");
    editor->value_label = label_alloc(&editor->base);
    editor->right = reinterpret_cast<Label*>(px_obj_create_of(&var_item_arrow_class, obj));
    label_set_text(editor->right, tiny ? VAR_ITEM_ARROW_RIGHT_TINY : ">");
}

// Frees the owned strings and resets the fields, so a second run frees nothing: a count of 0 skips
// the loop and free of NULL does nothing.
static void var_item_editor_destructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    VarItemEditor* editor = reinterpret_cast<VarItemEditor*>(obj);
    free(editor->suffix);
    editor->suffix = NULL;
    for(uint32_t i = 0; i < editor->choice_count; i++) free(editor->choices[i]);
    free(editor->choices);
    editor->choices = NULL;
    editor->choice_count = 0;
}

const PxClass var_item_editor_class = {
    "var-item-editor", &widget_class, sizeof(VarItemEditor), PX_SIZE_CONTENT, PX_SIZE_CONTENT, false,
    var_item_editor_constructor, var_item_editor_destructor, NULL, NULL, NULL,
};

// Shows the chosen text followed by the suffix. For example, choices {"1","5"}, value 1 and suffix
// "s" show "5s". With no choices, the text is empty.
static void var_item_editor_show(VarItemEditor* editor) {
    const char* text = editor->choice_count > 0 ? editor->choices[editor->value] : "";
    label_set_text_fmt(editor->value_label, "%s%s", text, editor->suffix != NULL ? editor->suffix : "");
    // An arrow is disabled at the end it points to.
    PxObj* left = &label_get_base(editor->left)->base;
    PxObj* right = &label_get_base(editor->right)->base;
    if(editor->value == 0) {
        px_obj_add_state(left, PxStateDisabled);
    } else {
        px_obj_remove_state(left, PxStateDisabled);
    }
    // With 3 choices and value 2, 3 >= 3 disables the right arrow. With no choices, 1 >= 0
    // disables it, and value 0 also disables the left arrow.
    if(editor->value + 1 >= editor->choice_count) {
        px_obj_add_state(right, PxStateDisabled);
    } else {
        px_obj_remove_state(right, PxStateDisabled);
    }
}

// This relies on the rows being the list's only children, in the order they were added, and on the
// editor being each row's last child (index -1). For example, item 2 is the third child.
static VarItemEditor* var_item_list_editor(VarItemList* instance, uint32_t item) {
    kivo_assert(item < instance->count);
    PxObj* row = px_obj_get_child(&instance->base.base, static_cast<int32_t>(item));
    return reinterpret_cast<VarItemEditor*>(px_obj_get_child(row, -1));
}

static bool var_item_list_input(Widget* widget, const InputEvent* event) {
    VarItemList* instance = reinterpret_cast<VarItemList*>(widget);
    // The focused index is found before any key is handled. Ok acts on short presses only. A
    // repeated Ok reaches the focus move, which returns false for it.
    if(event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    const int32_t focused = module_list_focused_index(instance->group, &instance->base.base);
    if(event->key == InputKeyOk && event->type == InputTypeShort) {
        // Edit mode flips even when no row is focused. The group's editing flag and the focused
        // editor's Edited state change together.
        instance->edited = !instance->edited;
        px_group_set_editing(instance->group, instance->edited);
        if(focused >= 0) {
            PxObj* editor = &var_item_list_editor(instance, static_cast<uint32_t>(focused))->base.base;
            if(instance->edited) {
                px_obj_add_state(editor, PxStateEdited);
            } else {
                px_obj_remove_state(editor, PxStateEdited);
            }
        }
        return true;
    }
    // Left/Right change the focused row whether or not the list is editing. The value stops at
    // either end without wrapping, and the callback still runs then. For example, Left at value 0
    // leaves it at 0 and reports 0.
    if((event->key == InputKeyLeft || event->key == InputKeyRight) && focused >= 0) {
        VarItemEditor* editor = var_item_list_editor(instance, static_cast<uint32_t>(focused));
        if(event->key == InputKeyLeft && editor->value > 0) editor->value--;
        if(event->key == InputKeyRight && editor->value + 1 < editor->choice_count) editor->value++;
        var_item_editor_show(editor);
        if(instance->callback != NULL) instance->callback(static_cast<uint32_t>(focused), editor->value, instance->context);
        return true;
    }
    // While editing, Up/Down return false, so the focus stays on the row being edited.
    if(instance->edited) return false;
    return module_list_move_focus(instance->group, event, false);
}

static void var_item_list_constructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    VarItemList* instance = reinterpret_cast<VarItemList*>(obj);
    px_obj_set_flex_flow(obj, PxFlexFlowColumn);
    // Each list has its own group. With wrap off, the focus stops at the first and last rows
    // instead of jumping around.
    instance->group = px_group_create();
    px_group_set_wrap(instance->group, false);
    // Routes the widget's input to the handler above.
    instance->base.input_feed_callback = var_item_list_input;
}

static void var_item_list_destructor(const PxClass* cls, PxObj* obj) {
    (void)cls;
    VarItemList* instance = reinterpret_cast<VarItemList*>(obj);
    px_group_delete(instance->group);
    instance->group = NULL;
}

const PxClass var_item_list_class = {
    "widget-var-item-list", &widget_class, sizeof(VarItemList), PX_PCT(100), PX_PCT(100), false,
    var_item_list_constructor, var_item_list_destructor, NULL, NULL, NULL,
};

VarItemList* var_item_list_alloc(Widget* parent) {
    kivo_assert(parent);
    return reinterpret_cast<VarItemList*>(px_obj_create_of(&var_item_list_class, &parent->base));
}

Widget* var_item_list_get_base(VarItemList* instance) {
    kivo_assert(instance);
    return &instance->base;
}

uint32_t var_item_list_add_item(
    VarItemList* instance,
    const char* label,
    const char* const* choices,
    uint32_t choice_count,
    uint32_t value,
    const char* suffix) {
    kivo_assert(instance);
    kivo_assert(label);
    // Empty choices are allowed only with a null or unused pointer. A value is checked against the
    // range only when choices exist.
    kivo_assert(choices != NULL || choice_count == 0);
    kivo_assert(choice_count == 0 || value < choice_count);

    PxObj* item = px_obj_create_of(&var_item_class, &instance->base.base);
    px_obj_set_flex_flow(item, PxFlexFlowRow);
    // Scroll-on-focus brings a row into view when the focus reaches it.
    px_obj_add_flag(item, PxObjFlagScrollOnFocus);
    Label* cursor = reinterpret_cast<Label*>(px_obj_create_of(&var_item_cursor_class, item));
    label_set_text(cursor, VAR_ITEM_CURSOR);
    // Tagging makes the cursor take the row's focused state through module_list_item_follow_focus.
    module_list_mark_focus_follower(&label_get_base(cursor)->base);
    Label* text = label_alloc(reinterpret_cast<Widget*>(item));
    // Flex grow makes the label fill the row's free width and wrap inside it, which pushes the
    // editor to the right edge.
    px_obj_set_flex_grow(&label_get_base(text)->base, 1);
    label_set_long_content_mode(text, LabelLongContentModeWrap, 0);
    label_set_text(text, label);

    VarItemEditor* editor = reinterpret_cast<VarItemEditor*>(px_obj_create_of(&var_item_editor_class, item));
    editor->suffix = suffix != NULL ? var_item_copy(suffix) : NULL;
    // At least one slot is allocated, so malloc is never asked for zero bytes.
    editor->choices = static_cast<char**>(malloc(sizeof(char*) * (choice_count > 0 ? choice_count : 1)));
    for(uint32_t i = 0; i < choice_count; i++) editor->choices[i] = var_item_copy(choices[i]);
    editor->choice_count = choice_count;
    editor->value = value;
    var_item_editor_show(editor);

    module_list_item_follow_focus(item);
    px_group_add_obj(instance->group, item);
    // Returns the count before the increment, so the first row gets 0 and matches its child index.
    return instance->count++;
}

uint32_t var_item_list_get_value(VarItemList* instance, uint32_t item) {
    kivo_assert(instance);
    return var_item_list_editor(instance, item)->value;
}

void var_item_list_set_change_callback(VarItemList* instance, VarItemListChangeCallback callback, void* context) {
    kivo_assert(instance);
    // A context is accepted only together with a callback. A null callback must come with a null
    // context.
    kivo_assert(callback != NULL || context == NULL);
    instance->callback = callback;
    instance->context = context;
}
