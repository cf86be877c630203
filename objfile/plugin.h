// The plug-in target's queries used by the rest of the library.
#pragma once

// True once an LTO plug-in has been loaded into the library.
bool kam_plugin_any_loaded();
