#pragma once

// sdm-vector readers: the readers PC/SC lists, one a line.

// 0, or 2 when standard output fails; Usage_error when PC/SC cannot list them.
int run_readers();
