// Drawing of the prompt and the edited line with VT sequences, one write per
// redraw: one scrolled row, or several rows when the line holds newlines.
#pragma once

#include "ctl_lineedit.h"

namespace linenoise {

enum RefreshFlags : int { kRefreshClean = 1, kRefreshWrite = 2, kRefreshAll = 3 };

void refresh(State& st, int flags = kRefreshAll);
void display_text(const State& st, std::string& text, size_t& cursor);
void refresh_single_line(State& st, int flags);
void refresh_multi_line(State& st, int flags);

}  // namespace linenoise
