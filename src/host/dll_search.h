// Where the tool's Windows DLLs may come from.
#pragma once

// Restricts the DLL search of the process to the system folder. Call it first
// thing in an entry point, before anything can load a DLL. Nothing to do on
// hosts other than Windows.
void restrict_dll_search();
