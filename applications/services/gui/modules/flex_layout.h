#pragma once
// Flex layout: a widget that places its children in a row or a column. A child
// created directly inside fills the layout across its main axis' cross direction
// (100 % wide in a column, 100 % high in a row) until changed.
#include "services/gui/modules/widget.h"

typedef struct FlexLayout FlexLayout;

typedef enum : uint8_t {
    FlexLayoutTypeRow = 0,
    FlexLayoutTypeColumn = 1,
    FlexLayoutTypeMax = 2,
} FlexLayoutType;

typedef enum : uint8_t {
    FlexLayoutAlignStart = 0,
    FlexLayoutAlignEnd = 1,
    FlexLayoutAlignCenter = 2,
    FlexLayoutAlignSpaceEvenly = 3,
    FlexLayoutAlignSpaceAround = 4,
    FlexLayoutAlignSpaceBetween = 5,
} FlexLayoutAlign;

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type);
void flex_layout_free(FlexLayout* instance);
Widget* flex_layout_get_base(FlexLayout* instance);
// Gap between neighbours along the main axis.
void flex_layout_set_spacing(FlexLayout* instance, int32_t spacing);
void flex_layout_set_align(
    FlexLayout* instance,
    FlexLayoutAlign main,
    FlexLayoutAlign cross,
    FlexLayoutAlign track_cross);
