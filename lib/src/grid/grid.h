// The grid engine: nodes, cameras and transfers shared between computers.
#pragma once

// Grows with the grid network; for now the record holds nothing, and no node exists.
struct grid_t {
    grid_t() = default;
    ~grid_t() = default;
    grid_t(const grid_t&) = delete;
    grid_t& operator=(const grid_t&) = delete;
};
