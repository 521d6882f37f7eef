// Version of the native-callable interface that other packages fetch with
// R_GetCCallable("Vondrel", "Vondrel_c_api_version").
extern "C" int Vondrel_c_api_version_impl(void) { return 1; }
