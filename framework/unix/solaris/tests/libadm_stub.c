/* A disk-label library for the tests: read_extvtoc answers the descriptor's number
   plus 100, so a caller sees exactly what the library returned. */
int adm_stub_present(void) { return 1; }
#ifdef WITH_READ_EXTVTOC
struct extvtoc;
int read_extvtoc(int fd, struct extvtoc* vtoc) {
    (void)vtoc;
    return fd < 0 ? -5 : fd + 100;
}
#endif
