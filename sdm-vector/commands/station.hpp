#pragma once

// sdm-vector provision --each: the encoding station, and what it says of
// each tag on standard output (a line of words, or with --json the tag's
// manifest line), with a line of progress on a terminal.

#include "core/tag/station.hpp"

// 0 when every tag was provisioned or already was; Usage_error (exit 2)
// when a tag failed, after all were recorded; 128 + the signal's number when
// a signal stopped it.
int run_station(const Provision_options& provision, const Station_options& station);
