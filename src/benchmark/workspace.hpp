#pragma once

#include "timing/timer_record.hpp"

#include <cstddef>

namespace matbench {

// Matrix order: the bound of every loop and the size the report shows.
inline constexpr int N = 2048;
// Padded leading dimensions: the column strides the kernel walks through.
inline constexpr int LDA = 2056;
inline constexpr int LDC = 2064;

// A column-major matrix with a padded leading dimension, addressed by 1-based
// (row, column) so that the code reads like the algorithm. It has no
// constructor, so a global instance lives in zero-initialised static storage.
template <typename Element, int LD>
struct Matrix {
    Element data[static_cast<std::size_t>(LD) * N];

    Element& operator()(int i, int j) {
        return data[static_cast<std::ptrdiff_t>(i - 1) + static_cast<std::ptrdiff_t>(j - 1) * LD];
    }
};

extern Matrix<double, LDA> A;  // accumulator: receives the product
extern Matrix<double, LDA> B;  // left factor
extern Matrix<float, LDC> C;   // right factor
extern TimerRecord CP1;        // reading before the kernel
extern TimerRecord CP2;        // reading after the kernel

// Fills the used part of A, B and C with their starting values.
void initialise_workspace();

}  // namespace matbench
