// The same layout assertions, compiled as C++.
#include "layout_asserts.c"
