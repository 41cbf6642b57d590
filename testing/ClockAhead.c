/* Preloaded into one test process (LD_PRELOAD) to run its wall clock
 * ZORVIK_TEST_CLOCK_AHEAD_MS milliseconds ahead of the machine's, as on a
 * computer whose clock is off. Monotonic and boot-time clocks stay as they are.
 * A test library, never installed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long aheadNS(void) {
    static long long ahead = -1;
    if (ahead < 0) {
        const char* text = getenv("ZORVIK_TEST_CLOCK_AHEAD_MS");
        ahead = text ? atoll(text) * 1000000LL : 0;
        if (ahead < 0) ahead = 0;
    }
    return ahead;
}

typedef int (*ClockGetTime)(clockid_t, struct timespec*);

int clock_gettime(clockid_t id, struct timespec* ts) {
    static ClockGetTime real = NULL;
    if (!real) real = (ClockGetTime)dlsym(RTLD_NEXT, "clock_gettime");
    const int rc = real(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
        const long long ns = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec + aheadNS();
        ts->tv_sec = (time_t)(ns / 1000000000LL);
        ts->tv_nsec = (long)(ns % 1000000000LL);
    }
    return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    struct timespec ts;
    (void)tz;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}
