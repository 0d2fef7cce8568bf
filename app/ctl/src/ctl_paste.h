// Paste regions: pasted or recalled text kept byte for byte in the buffer but
// drawn as a one-line placeholder and moved over and deleted as one unit.
#pragma once

#include "ctl_lineedit.h"

namespace linenoise {

constexpr size_t kMaxPasteRegions = 16;
constexpr size_t kPasteRegionMinBytes = 200;

void read_paste(State& st);
bool insert_text(State& st, const char* bytes, size_t length);
void drop_paste_regions(State& st, size_t at, size_t length);
void add_paste_region(State& st, size_t start, size_t end);
bool placeholders(const State& st, std::vector<Placeholder>& list);
std::string placeholder_text(const PasteRegion& region, const std::string& buffer);
bool overlaps_paste_region(const State& st, size_t at, size_t length);
bool collapse_recalled(const State& st, Placeholder& region);

size_t next_unit_length(const State& st, size_t offset);
size_t prev_unit_length(const State& st, size_t offset);

}  // namespace linenoise
