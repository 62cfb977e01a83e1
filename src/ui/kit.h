#pragma once

// The whole UI kit in one include.
#include "ui/button.h"
#include "ui/clamped_label.h"
#include "ui/copy_button.h"
#include "ui/icons.h"
#include "ui/input.h"
#include "ui/rich_tooltip.h"
#include "ui/scroll_area.h"
#include "ui/select.h"
#include "ui/switch.h"
#include "ui/text_area.h"
#include "ui/theme.h"
#include "ui/tokens.h"
#include "ui/view.h"
#include "ui/virtual_list.h"
#include "ui/window_root.h"
#include "ui/window_util.h"
