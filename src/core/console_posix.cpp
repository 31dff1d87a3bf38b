#include "core/console.h"

namespace kex {

void console_output_utf8() {}

}  // namespace kex
