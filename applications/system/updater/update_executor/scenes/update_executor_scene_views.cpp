// Views the Install and Fail scenes share on the back display.
#include "services/gui/modules/image.h"
#include "services/gui/modules/label.h"
#include "system/updater/update_executor/scenes/update_executor_scene.h"

// Builds a column with 6 between its children and padding of 4 on two sides, topped by a row that
// holds the icon and the title, 5 apart and centred across the row. Views the caller adds to the
// column later come below this row, in the order they are added.
FlexLayout* update_executor_scene_back_column(
    Widget* container,
    const PxImageDsc* icon,
    const char* title,
    Widget** title_row) {
    FlexLayout* flex = flex_layout_alloc(container, FlexLayoutTypeColumn);
    Widget* column = flex_layout_get_base(flex);
    flex_layout_set_spacing(flex, 6);
    flex_layout_set_align(flex, FlexLayoutAlignCenter, FlexLayoutAlignStart, FlexLayoutAlignStart);
    widget_set_padding(column, 4, 4, 0, 0);

    FlexLayout* row = flex_layout_alloc(column, FlexLayoutTypeRow);
    flex_layout_set_spacing(row, 5);
    flex_layout_set_align(row, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignStart);
    widget_set_height_content(flex_layout_get_base(row));

    Image* image = image_alloc(flex_layout_get_base(row));
    widget_set_size_content(image_get_base(image));
    image_set_source(image, reinterpret_cast<const char*>(icon));

    Label* label = label_alloc(flex_layout_get_base(row));
    widget_set_size_content(label_get_base(label));
    label_set_text(label, title);

    // Optional: Fail passes null and gets nothing back. Install takes the row, so it can add its
    // percent label on the title line.
    if(title_row) *title_row = flex_layout_get_base(row);
    return flex;
}

// Appended to `column` when called, so it lands below whatever was added before. Its text stays
// unset until the scene's event handler fills it.
Label* update_executor_scene_status_label(Widget* column) {
    Label* label = label_alloc(column);
    label_set_text_font_size(label, LabelFontSizeSmall);
    label_set_text_color(label, UPDATE_EXECUTOR_GREY);
    return label;
}
