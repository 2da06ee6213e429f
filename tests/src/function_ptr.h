// SPDX-License-Identifier: MIT
// function_ptr.h: a function that the tests own, destroyed with vesk_destroy() when it goes.
#ifndef VESK_TESTS_FUNCTION_PTR_H
#define VESK_TESTS_FUNCTION_PTR_H

#include <memory>

#include "vesk.h"

struct function_deleter {
    void operator()(vesk_t* f) const { vesk_destroy(f); }
};
using function_ptr = std::unique_ptr<vesk_t, function_deleter>;

#endif  // VESK_TESTS_FUNCTION_PTR_H
