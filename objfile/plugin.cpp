#include "objfile/plugin.h"

// No plug-in is loaded until the plug-in target learns to load them.
bool kam_plugin_any_loaded() { return false; }
