// The library's entry point, called once by R when it loads Vondrel.so.
#include <R_ext/Rdynload.h>

extern const R_CallMethodDef vondrel_call_routines[];  // interface/routine_table.cpp
void register_Vondrel_ccallables(DllInfo* info);        // interface/routine_table.cpp

extern "C" void R_init_Vondrel(DllInfo* info) {
    R_registerRoutines(info, nullptr, vondrel_call_routines, nullptr, nullptr);
    R_useDynamicSymbols(info, FALSE);
    register_Vondrel_ccallables(info);
}
