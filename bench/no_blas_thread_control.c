/* Preloaded by bench/faiss_flat_route.R to switch the package's BLAS thread
 * governance off: the package finds these two functions first, reads a count
 * of 0 and leaves OpenBLAS's own count alone. */
void openblas_set_num_threads(int n) { (void)n; }
int openblas_get_num_threads(void) { return 0; }
