// setoutputs-check: shows a person what setoutputs sees and would do, from
// the very code setoutputs runs, and changes nothing: no report, no registry
// value, no file is written.
#pragma once

#include <cstdio>

#include "app/output_mask.h"
#include "host/display.h"
#include "host/registry.h"

// Exit statuses, for scripts.
constexpr int CHECK_ALL_CONTROLLERS_USABLE = 0;
constexpr int CHECK_NO_CONTROLLER = 1;
constexpr int CHECK_FAULTY_RULES = 1;  // where every controller is usable
constexpr int CHECK_CONTROLLER_NOT_USABLE = 2;
constexpr int CHECK_USAGE_ERROR = 64;  // as sysexits.h's EX_USAGE

// The whole check: parses the command line, prints every section to `out`
// (usage errors to `err`) and returns the exit status.
int run_check(int argc, char** argv, std::FILE* out, std::FILE* err);

// The controllers as setoutputs would write them, each tried for opening.
// Returns one of the three CHECK_ statuses for controllers; a failure of the
// HID library counts as a controller that cannot be opened.
int print_controllers(std::FILE* out);

// The mapping file at `path`: whether setoutputs reads it, the routes it
// sets, and each record read otherwise than it looks. `map` starts as the
// identity and ends as the map setoutputs would build.
void print_mapping_file(const NativeString& path, OutputMap& map, std::FILE* out);

// MameOutputs.txt at `path`, linted as setoutputs-serve --mame reads it:
// each faulty line, and what each game's section drives.
void print_mame_map(const NativeString& path, std::FILE* out);

// DmxOutputs.txt at `path`, linted as setoutputs-serve --sacn/--artnet reads
// it: each faulty line, and which slots drive which controller's signals.
void print_dmx_map(const NativeString& path, std::FILE* out);

// OutputRules.txt at `path`, linted as setoutputs-serve reads it: each
// faulty line, and the rules in it. True when the server would take it: a
// file that is not there holds no rules, unless it was named (`named`).
bool print_output_rules(const NativeString& path, bool named, std::FILE* out);

// The mask and report setoutputs would write for `state` with `map`.
void print_state(const char* state, const OutputMap& map, std::FILE* out);

// Every recorded instance of the controller with its power-saving values,
// and whether the current user's rights let setoutputs switch them off.
void print_power_saving(Registry& registry, std::FILE* out);
