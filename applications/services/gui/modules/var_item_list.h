#pragma once
// Variable item list: items with a label and a value chosen from a list of texts.
// Up and Down move between items; Left and Right change the focused item's value;
// Ok toggles editing (the edited item's editor is highlighted).
#include "services/gui/modules/widget.h"

typedef struct VarItemList VarItemList;

// Called with the item and its new value index after a change.
typedef void (*VarItemListChangeCallback)(uint32_t item, uint32_t value, void* context);

VarItemList* var_item_list_alloc(Widget* parent);
Widget* var_item_list_get_base(VarItemList* instance);
// `choices` (copied) are the values' texts; `suffix` (copied, may be null) follows each value.
uint32_t var_item_list_add_item(
    VarItemList* instance,
    const char* label,
    const char* const* choices,
    uint32_t choice_count,
    uint32_t value,
    const char* suffix);
uint32_t var_item_list_get_value(VarItemList* instance, uint32_t item);
void var_item_list_set_change_callback(VarItemList* instance, VarItemListChangeCallback callback, void* context);
