// Reports of the thread checker about libraries that are not built with it. OpenCV's codecs reach GDAL,
// whose own mutexes are taken in an order the checker calls an inversion even on a single thread.
// The checker reads this list at start-up; other builds never call it.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:libgdal.so\n";
}
#endif
