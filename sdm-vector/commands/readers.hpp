#pragma once

// sdm-vector readers: the readers PC/SC lists, one a line.

// 0; Usage_error when PC/SC cannot list them or standard output fails.
int run_readers();
